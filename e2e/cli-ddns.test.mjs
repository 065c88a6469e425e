// The command-line client's DDNS record, preview, sync, audit and status
// against the running program, in text and in JSON.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { FREE_BASE, withSystem } from './system.mjs'

const zone = `ddns.${FREE_BASE}`
const escaped = (s) => s.replaceAll('.', '\\.')

test('command line: DDNS record, preview, sync, audit and status', { timeout: 300000 }, () =>
  withSystem({}, async (sys) => {
    await sys.api('POST', '/api/v1/hub/claim', { base_domain: FREE_BASE, prefix: 'ddns' })
    // The public-address source asks the loopback echo ("ddns probe" and a
    // source made by "ddns set" ask the built-in public services).
    const source = await sys.addressSource()
    await sys.api('POST', `/api/v1/sources/${source.id}/sync`)

    const ddns = await sys.cliOk(['ddns', 'set', 'home', '--zone', zone, '--json'])
    assert.equal(ddns.record.record_name, `home.${zone}`)
    assert.equal(ddns.record.record_type, 'A')
    assert.equal(ddns.sync.status, 'succeeded')
    assert.equal(ddns.sync.created_count, 1)
    assert.match(await sys.cliOk(['ddns', 'list']), new RegExp(`home\\.${escaped(zone)}\\s+A\\s+203\\.0\\.113\\.7`))
    assert.deepEqual(
      (await sys.hub.records()).map((r) => `${r.fqdn} ${r.value}`),
      [`home.${zone} 203.0.113.7`],
    )

    // The address changes and the source takes it in: the preview shows
    // the update, the sync makes it.
    sys.echo.address = '203.0.113.8'
    await sys.api('POST', `/api/v1/sources/${source.id}/sync`)
    const preview = await sys.cliOk(['sync', '--dry-run', '--json'])
    const home = preview.zones.find((z) => z.zone_name === zone).plan.actions.find((a) => a.record === `home.${zone}`)
    assert.equal(home.action, 'update')
    assert.equal(home.value, '203.0.113.8')
    assert.match(await sys.cliOk(['preview']), new RegExp(`home\\.${escaped(zone)}`))
    const sync = await sys.cliOk(['sync', '--json'])
    assert.equal(sync.status, 'succeeded')
    assert.equal(sync.updated_count, 1)
    assert.match(await sys.cliOk(['sync']), /同步完成（状态: succeeded）/)
    const after = await sys.cliOk(['sync', '--dry-run', '--json'])
    for (const z of after.zones) for (const a of z.plan.actions) assert.equal(a.action, 'noop', `${a.record} after sync`)
    assert.deepEqual(
      (await sys.hub.records()).map((r) => `${r.fqdn} ${r.value}`),
      [`home.${zone} 203.0.113.8`],
    )

    const audit = await sys.cliOk(['audit', '--limit', '50', '--json'])
    const seen = new Set(audit.events.map((e) => e.action))
    for (const action of ['dns.create', 'dns.update', 'reconcile']) assert.ok(seen.has(action), `audit has ${action}`)
    assert.match(await sys.cliOk(['audit', '--limit', '5']), /reconcile/)

    const status = await sys.cliOk(['status', '--json'])
    assert.equal(status.enabled_ddns_records, 1)
    assert.equal(status.free_leases.find((l) => l.fqdn === zone).remote_record_count, 1)
    assert.match(await sys.cliOk(['status']), /IPv4 203\.0\.113\.8/)
  }),
)

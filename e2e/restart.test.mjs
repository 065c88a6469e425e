// Restart safety: the program is killed with SIGKILL in the middle of an
// apply (the hub has made a record but its answer never arrives) and
// started again in the same work directory. Everything it acknowledged is
// still there, and the next run converges without a duplicate at the hub.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { FREE_BASE, withSystem, withTimeout } from './system.mjs'

const zone = `restart.${FREE_BASE}`

const held = async (sys) => (await sys.hub.records()).map((r) => `${r.fqdn} ${r.type} ${r.value}`).sort()

test('SIGKILL during an apply loses no acknowledged record and leaves no duplicate', { timeout: 240000 }, () =>
  withSystem({}, async (sys) => {
    const claim = await sys.api('POST', '/api/v1/hub/claim', { base_domain: FREE_BASE, prefix: 'restart' })
    assert.equal(claim.fqdn, zone)
    const source = await sys.addressSource()
    const home = await sys.cliOk(['ddns', 'set', 'home', '--zone', zone, '--json'])
    assert.equal(home.sync.status, 'succeeded')
    assert.deepEqual(await held(sys), [`home.${zone} A 203.0.113.7`])
    const zoneID = home.record.zone_id

    // A second record, saved and acknowledged; its apply is cut off after
    // the hub made the record.
    const reached = sys.hub.holdNext('POST', '/v1/records')
    const office = await sys.api('POST', '/api/v1/dns/records/ddns', {
      source_id: source.id,
      zone_id: zoneID,
      record_name: `office.${zone}`,
      record_type: 'A',
      ttl: 0,
      enabled: true,
    })
    assert.equal(office.record_name, `office.${zone}`)
    const apply = sys.request('POST', '/api/v1/reconcile/apply', { body: { sync_sources: false } }).catch((err) => err)
    const made = await withTimeout(reached, 60000, 'record creation at the hub')
    assert.equal(made.status, 201)
    assert.equal(made.json.record.fqdn, `office.${zone}`)
    const killed = await sys.kill()
    assert.equal(killed.signal, 'SIGKILL')
    assert.ok((await apply) instanceof Error, 'the cut-off apply got no answer')

    await sys.startProgram()
    // Every acknowledged row is back.
    const ddns = await sys.api('GET', '/api/v1/dns/records/ddns')
    const names = JSON.stringify(ddns)
    for (const name of [`home.${zone}`, `office.${zone}`]) assert.ok(names.includes(name), `${name} kept`)
    const managed = JSON.stringify(await sys.api('GET', `/api/v1/zones/${zoneID}/managed-records`))
    assert.ok(managed.includes(`home.${zone}`), 'the applied record is still managed')

    // The next run adopts what the hub made instead of making it again.
    const run = await sys.api('POST', '/api/v1/reconcile/apply', { sync_sources: true })
    assert.equal(run.status, 'succeeded', JSON.stringify(run))
    assert.equal(run.error_count, 0)
    assert.deepEqual(await held(sys), [`home.${zone} A 203.0.113.7`, `office.${zone} A 203.0.113.7`])
    const preview = await sys.api('POST', '/api/v1/reconcile/preview', {})
    for (const z of preview.zones) for (const a of z.plan.actions) assert.equal(a.action, 'noop', `${a.record} after restart`)
    const rows = JSON.stringify(await sys.api('GET', `/api/v1/zones/${zoneID}/managed-records`))
    assert.ok(rows.includes(`office.${zone}`), 'the adopted record is managed')

    // A second restart, now after a clean stop, changes nothing.
    await sys.stopProgram()
    await sys.startProgram()
    const again = await sys.api('POST', '/api/v1/reconcile/apply', { sync_sources: true })
    assert.equal(again.status, 'succeeded')
    assert.equal(again.created_count + again.updated_count + again.deleted_count, 0)
    assert.deepEqual(await held(sys), [`home.${zone} A 203.0.113.7`, `office.${zone} A 203.0.113.7`])
  }),
)

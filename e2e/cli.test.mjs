// The command-line client against the running program, as a user runs it:
// a free subdomain, the local Tailscale network, a device bound to a name,
// a DDNS record, preview, sync, audit and status, in text and in JSON.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { FREE_BASE, withSystem } from './system.mjs'

const zone = `cli.${FREE_BASE}`

test('command-line client from an empty start to published records', { timeout: 120000 }, () =>
  withSystem({}, async (sys) => {
    const version = await sys.cliOk(['--version'])
    assert.match(version, /^Quorel v\d+\.\d+\.\d+/)

    // An empty instance, found through data/cli.json in the work directory.
    const empty = await sys.cliOk(['status', '--json'])
    assert.equal(empty.endpoint, sys.base)
    assert.equal(empty.enabled_ddns_records, 0)
    assert.equal(empty.enabled_node_records, 0)
    assert.match(await sys.cliOk(['status']), /^Quorel 运行状态：正常/)

    const claim = await sys.cliOk(['domain', 'claim-free', '--prefix', 'cli', '--json'])
    assert.equal(claim.fqdn, zone)
    assert.match(claim.recovery_code, /^quorel-free:\/\/cli\.free\.example\.test\?/)
    assert.equal(claim.provider.type, 'tamrik_free')
    const text = await sys.cliOk(['domain', 'claim-free', '--prefix', 'cli-text'])
    assert.match(text, /cli-text\.free\.example\.test/)
    assert.match(text, /quorel-free:\/\//)
    const domains = await sys.cliOk(['domain', 'list', '--json'])
    assert.deepEqual(
      JSON.stringify(domains).match(/cli(-text)?\.free\.example\.test/g).length >= 2,
      true,
      'both claimed domains listed',
    )

    const check = await sys.cliOk(['network', 'local-check', '--json'])
    assert.equal(check.available, true)
    assert.equal(check.node_count, 3)
    const network = await sys.cliOk(['network', 'add', '--name', 'Tailscale', '--mode', 'local_cli', '--json'])
    assert.equal(network.auth_mode, 'local_cli')
    assert.equal(network.last_sync_status, 'succeeded')
    assert.equal(network.node_count, 3)
    const nodesText = await sys.cliOk(['node', 'list'])
    for (const host of ['desk', 'nas', 'pi']) assert.match(nodesText, new RegExp(`^${host}\\s`, 'm'))

    const bound = await sys.cliOk(['node', 'bind', 'nas', '--zone', zone, '--json'])
    assert.equal(bound.fqdn, `nas.${zone}`)
    assert.equal(bound.target, '100.64.0.2')
    assert.equal(bound.sync.status, 'succeeded')
    assert.equal(bound.sync.created_count, 1)
    const boundText = await sys.cliOk(['node', 'bind', 'pi', '--zone', zone])
    assert.match(boundText, new RegExp(`pi\\.${zone.replaceAll('.', '\\.')}`))

    // DDNS: the public-address source asks the loopback echo ("ddns
    // probe" asks the built-in public services, so it is left out here).
    const source = await sys.addressSource()
    const ddns = await sys.cliOk(['ddns', 'set', 'home', '--zone', zone, '--json'])
    assert.equal(ddns.record.record_name, `home.${zone}`)
    assert.equal(ddns.record.record_type, 'A')
    assert.equal(ddns.sync.status, 'succeeded')
    assert.equal(ddns.sync.created_count, 1)
    assert.match(await sys.cliOk(['ddns', 'list']), new RegExp(`home\\.${zone.replaceAll('.', '\\.')}\\s+A\\s+203\\.0\\.113\\.7`))

    // What the hub holds now: three records, one per name.
    const held = (await sys.hub.records()).map((r) => `${r.fqdn} ${r.type} ${r.value}`).sort()
    assert.deepEqual(held, [`home.${zone} A 203.0.113.7`, `nas.${zone} A 100.64.0.2`, `pi.${zone} A 100.64.0.3`])

    // The address changes and the source takes it in: the preview shows
    // the update, the sync makes it.
    sys.echo.address = '203.0.113.8'
    await sys.api('POST', `/api/v1/sources/${source.id}/sync`)
    const preview = await sys.cliOk(['sync', '--dry-run', '--json'])
    const actions = preview.zones.find((z) => z.zone_name === zone).plan.actions
    const home = actions.find((a) => a.record === `home.${zone}`)
    assert.equal(home.action, 'update')
    assert.equal(home.value, '203.0.113.8')
    assert.match(await sys.cliOk(['preview']), /home/)
    const sync = await sys.cliOk(['sync', '--json'])
    assert.equal(sync.status, 'succeeded')
    assert.equal(sync.updated_count, 1)
    assert.match(await sys.cliOk(['sync']), /同步完成（状态: succeeded）/)
    const after = await sys.cliOk(['sync', '--dry-run', '--json'])
    for (const z of after.zones) for (const a of z.plan.actions) assert.equal(a.action, 'noop', `${a.record} after sync`)

    const audit = await sys.cliOk(['audit', '--limit', '50', '--json'])
    const seen = new Set(audit.events.map((e) => e.action))
    for (const action of ['dns.create', 'dns.update', 'reconcile']) assert.ok(seen.has(action), `audit has ${action}`)
    assert.ok((await sys.cliOk(['audit', '--limit', '5'])).length > 0)

    const status = await sys.cliOk(['status', '--json'])
    assert.equal(status.enabled_ddns_records, 1)
    assert.equal(status.enabled_node_records, 2)
    const lease = status.free_leases.find((l) => l.fqdn === zone)
    assert.equal(lease.remote_record_count, 3)
    assert.equal(lease.status, 'active')
    const statusText = await sys.cliOk(['status'])
    assert.match(statusText, /IPv4 203\.0\.113\.8/)
    assert.match(statusText, /Tailscale \(local_cli\)/)

    // Failures: exit code 1; with --json the error object on the standard
    // output, otherwise "错误: ..." on the standard error.
    const missing = await sys.cli(['node', 'bind', 'no-such-host', '--zone', zone, '--json'])
    assert.equal(missing.code, 1)
    const body = JSON.parse(missing.stdout)
    assert.equal(body.ok, false)
    assert.ok(body.error.length > 0)
    const plain = await sys.cli(['ddns', 'remove', `nowhere.${zone}`])
    assert.equal(plain.code, 1)
    assert.equal(plain.stdout, '')
    assert.match(plain.stderr, /^错误: /)
  }),
)

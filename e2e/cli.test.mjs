// The command-line client against the running program, as a user runs it
// (it finds the instance through data/cli.json in the work directory): a
// free subdomain, the local Tailscale network and devices bound to names,
// in text and in JSON, how failures are reported, and the client after a
// clean stop.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { readFile, stat } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import { FREE_BASE, fakeHubPath, programPath, withSystem } from './system.mjs'

const zone = `cli.${FREE_BASE}`
const escaped = (s) => s.replaceAll('.', '\\.')

test('command line: free subdomain, Tailscale network and bound devices', { timeout: 300000 }, () =>
  withSystem({}, async (sys) => {
    assert.match(await sys.cliOk(['--version']), /^Quorel v\d+\.\d+\.\d+/)
    const empty = await sys.cliOk(['status', '--json'])
    assert.equal(empty.endpoint, sys.base)
    assert.equal(empty.enabled_node_records, 0)
    assert.match(await sys.cliOk(['status']), /^Quorel 运行状态：正常/)

    const claim = await sys.cliOk(['domain', 'claim-free', '--prefix', 'cli', '--json'])
    assert.equal(claim.fqdn, zone)
    assert.match(claim.recovery_code, /^quorel-free:\/\/cli\.free\.example\.test\?/)
    assert.equal(claim.provider.type, 'tamrik_free')
    const text = await sys.cliOk(['domain', 'claim-free', '--prefix', 'cli-text'])
    assert.match(text, /cli-text\.free\.example\.test/)
    assert.match(text, /quorel-free:\/\//)
    const domains = JSON.stringify(await sys.cliOk(['domain', 'list', '--json']))
    for (const name of [zone, `cli-text.${FREE_BASE}`]) assert.ok(domains.includes(name), `${name} listed`)

    const check = await sys.cliOk(['network', 'local-check', '--json'])
    assert.equal(check.available, true)
    assert.equal(check.node_count, 3)
    const network = await sys.cliOk(['network', 'add', '--name', 'Tailscale', '--mode', 'local_cli', '--json'])
    assert.equal(network.auth_mode, 'local_cli')
    assert.equal(network.last_sync_status, 'succeeded')
    assert.equal(network.node_count, 3)
    const nodes = await sys.cliOk(['node', 'list'])
    for (const host of ['desk', 'nas', 'pi']) assert.match(nodes, new RegExp(`^${host}\\s`, 'm'))

    const bound = await sys.cliOk(['node', 'bind', 'nas', '--zone', zone, '--json'])
    assert.equal(bound.fqdn, `nas.${zone}`)
    assert.equal(bound.target, '100.64.0.2')
    assert.equal(bound.sync.status, 'succeeded')
    assert.equal(bound.sync.created_count, 1)
    assert.match(await sys.cliOk(['node', 'bind', 'pi', '--zone', zone]), new RegExp(`pi\\.${escaped(zone)}`))
    const held = (await sys.hub.records()).map((r) => `${r.fqdn} ${r.type} ${r.value}`).sort()
    assert.deepEqual(held, [`nas.${zone} A 100.64.0.2`, `pi.${zone} A 100.64.0.3`])

    const status = await sys.cliOk(['status', '--json'])
    assert.equal(status.enabled_node_records, 2)
    assert.equal(status.free_leases.find((l) => l.fqdn === zone).remote_record_count, 2)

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

    // A clean stop keeps data/cli.json: the client then names the stopped
    // instance's address instead of trying the default one.
    const stopped = await sys.stopProgram()
    assert.deepEqual(stopped, { code: 0, signal: null })
    const creds = JSON.parse(await readFile(join(sys.work, 'data', 'cli.json'), 'utf8'))
    assert.equal(creds.endpoint, sys.base)
    assert.equal((await stat(join(sys.work, 'data', 'cli.json'))).mode & 0o777, 0o600)
    const down = await sys.cli(['status', '--json'])
    assert.equal(down.code, 1)
    const refused = JSON.parse(down.stdout)
    assert.equal(refused.ok, false)
    assert.ok(refused.error.startsWith(`无法连接到 Quorel 本地服务 (${sys.base})`), refused.error)
  }),
)

test('--help prints the usage and exits, for the program and for the fake hub program', { timeout: 60000 }, async () => {
  for (const [path, args, usage] of [
    [programPath, ['--help'], /^Quorel CLI /],
    [fakeHubPath, ['--help'], /^Usage: fakehub /],
  ]) {
    const r = await new Promise((ok) => {
      execFile(path, args, { timeout: 30000 }, (err, stdout, stderr) => ok({ err, stdout, stderr }))
    })
    assert.equal(r.err, null, `${path} ${args.join(' ')}: ${r.err} ${r.stderr}`)
    assert.match(r.stdout, usage)
  }
})

// The API's contract on the running program: the routes with their main
// answers and errors, a free subdomain with a DDNS record made and removed
// over the API alone, and the web security gate (foreign Host, cross-site
// writes, password login, the command-line token, the remote listener).
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import { FREE_BASE, errorOf, freePort, http, withSystem } from './system.mjs'

const securityHeaders = {
  'cache-control': 'no-store',
  'content-security-policy': "default-src 'self'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'",
  'permissions-policy': 'geolocation=(), microphone=(), camera=()',
  'referrer-policy': 'no-referrer',
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
}

function assertFrame(r, what) {
  for (const [name, value] of Object.entries(securityHeaders)) assert.equal(r.headers[name], value, `${what}: ${name}`)
  assert.match(r.headers['x-request-id'] ?? '', /^[0-9a-f]{32}$/, `${what}: X-Request-ID`)
  if (r.status >= 400) assert.equal(r.json?.error?.request_id, r.headers['x-request-id'], `${what}: request_id`)
}

test('routes answer with their main answers and errors', { timeout: 240000 }, () =>
  withSystem({}, async (sys) => {
    // Reads on an empty system: status and the member that carries the answer.
    const reads = [
      ['/api/v1/health', (j) => j.status === 'ok' && j.credential_key.readable === true],
      ['/health/live', (j) => j.status === 'ok'],
      ['/health/ready', (j) => j.status === 'ok'],
      ['/api/v1/version', (j) => /^v\d+\.\d+\.\d+/.test(j.version)],
      ['/api/v1/auth/status', (j) => j.auth_required === false && j.authenticated === true && j.has_password === false],
      ['/api/v1/settings/web-access', (j) => j.enabled === false && j.listen_addr === '0.0.0.0:18080'],
      ['/api/v1/nodes', (j) => Array.isArray(j.nodes) && j.total === 0],
      ['/api/v1/sources', (j) => Array.isArray(j.sources)],
      ['/api/v1/providers', (j) => Array.isArray(j.providers)],
      ['/api/v1/zones', (j) => Array.isArray(j.zones)],
      ['/api/v1/dns/records/nodes', (j) => Array.isArray(j.records)],
      ['/api/v1/dns/records/ddns', (j) => Array.isArray(j.records)],
      ['/api/v1/audit', (j) => Array.isArray(j.events)],
      ['/api/v1/updates/status', (j) => j.enabled === false],
      ['/api/v1/settings', (j) => j.sync_interval_seconds === 3600 && j.hub_endpoint === sys.hub.url],
      ['/api/v1/system/startup', (j) => j.platform === 'linux' && j.data_dir === sys.work],
      ['/api/v1/system/tailscale-local', (j) => j.available === true && j.node_count === 3],
      ['/api/v1/hub/catalog', (j) => j.domains.some((d) => d.domain === FREE_BASE && d.default_quota > 0)],
      ['/api/v1/hub/leases', (j) => Array.isArray(j.leases)],
      ['/api/v1/hub/notices', (j) => Array.isArray(j.notices)],
      ['/api/v1/hub/announcements', (j) => Array.isArray(j.announcements)],
    ]
    for (const [path, ok] of reads) {
      const r = await sys.request('GET', path)
      assert.equal(r.status, 200, `GET ${path}: ${r.text}`)
      assert.ok(ok(r.json), `GET ${path}: ${r.text}`)
      assertFrame(r, path)
    }
    const root = await sys.request('GET', '/')
    assert.equal(root.status, 200)
    assert.match(root.text, /<!doctype html>/i)

    // Errors of the frame and of the routes.
    const errors = [
      ['GET', '/api/v1/nodez', undefined, {}, 404, 'NOT_FOUND', 'resource not found'],
      ['GET', '/api/v1', undefined, {}, 404, 'NOT_FOUND', 'resource not found'],
      ['GET', '/health', undefined, {}, 404, 'NOT_FOUND', 'resource not found'],
      ['GET', '/api/v1/nodes/missing', undefined, {}, 404, 'NOT_FOUND', 'resource not found'],
      ['GET', '/api/v1/zones/missing', undefined, {}, 404, 'NOT_FOUND', 'resource not found'],
      ['GET', '/api/v1/dns/records/ddns/missing', undefined, {}, 404, 'NOT_FOUND', 'resource not found'],
      ['HEAD', '/api/v1/version', undefined, {}, 405, undefined, undefined, 'GET'],
      ['GET', '/api/v1/reconcile/apply', undefined, {}, 405, 'METHOD_NOT_ALLOWED', 'method not allowed', 'POST'],
      ['PUT', '/api/v1/sources', {}, {}, 405, 'METHOD_NOT_ALLOWED', 'method not allowed', 'GET, POST'],
      ['POST', '/api/v1/sources', 'x', { 'Content-Type': 'text/plain' }, 400, 'VALIDATION_ERROR', 'invalid request'],
      ['POST', '/api/v1/sources', '{bad', {}, 400, 'VALIDATION_ERROR', 'invalid request'],
      ['POST', '/api/v1/hub/claim', { base_domain: FREE_BASE, prefix: 'Bad Prefix!' }, {}, 400, 'VALIDATION_ERROR', 'invalid request'],
      ['PUT', '/api/v1/system/startup', {}, {}, 409, 'DESKTOP_REQUIRED'],
      ['PUT', '/api/v1/settings/web-access', { enabled: true }, {}, 400, 'VALIDATION_ERROR', '开启远程 Web 访问前必须先设置访问密码（至少 6 位）'],
      ['PUT', '/api/v1/settings/web-access', { new_password: '12345' }, {}, 400, 'VALIDATION_ERROR', '访问密码长度至少需要 6 位'],
    ]
    for (const [method, path, body, headers, status, code, message, allow] of errors) {
      const r = await sys.request(method, path, { body, headers })
      const what = `${method} ${path}`
      assert.equal(r.status, status, `${what}: ${r.text}`)
      if (code) assert.equal(r.json.error.code, code, what)
      if (message) assert.equal(r.json.error.message, message, what)
      if (allow) assert.equal(r.headers.allow, allow, what)
      if (method !== 'HEAD') assertFrame(r, what)
    }
    const typed = await sys.request('POST', '/api/v1/sources', { body: 'x', headers: { 'Content-Type': 'text/plain' } })
    assert.deepEqual(typed.json.error.detail, { kind: 'validation', cause: 'Content-Type must be application/json' })
  }),
)

test('a free subdomain with a DDNS record over the API alone', { timeout: 240000 }, () =>
  withSystem({}, async (sys) => {
    const zone = `api.${FREE_BASE}`
    const claim = await sys.request('POST', '/api/v1/hub/claim', { body: { base_domain: FREE_BASE, prefix: 'api' } })
    assert.equal(claim.status, 201, claim.text)
    assert.equal(claim.json.fqdn, zone)
    const again = await sys.request('POST', '/api/v1/hub/claim', { body: { base_domain: FREE_BASE, prefix: 'api' } })
    assert.ok(again.status >= 400, `a second claim of the same name is refused: ${again.text}`)
    const zoneRow = (await sys.api('GET', '/api/v1/zones')).zones.find((z) => z.name === zone)
    assert.ok(zoneRow, 'the claimed zone is listed')
    const leases = await sys.api('GET', '/api/v1/hub/leases')
    assert.equal(leases.leases.find((l) => l.fqdn === zone)?.status, 'active')
    const providerID = claim.json.provider.id
    assert.equal((await sys.api('GET', `/api/v1/providers/${providerID}`)).type, 'tamrik_free')
    assert.equal((await sys.api('POST', `/api/v1/providers/${providerID}/test`)).status, 'ok')
    assert.equal((await sys.api('GET', `/api/v1/providers/${providerID}/delete-preview`)).zones, 1)
    assert.equal((await sys.api('PATCH', `/api/v1/zones/${zoneRow.id}`, { default_ttl: 120 })).default_ttl, 120)
    assert.equal((await sys.api('PATCH', '/api/v1/settings', { sync_interval_seconds: 600 })).sync_interval_seconds, 600)
    const settingsErrors = [
      ['PATCH', '/api/v1/settings', { sync_interval_seconds: 1 }, 400, 'VALIDATION_ERROR'],
      ['POST', '/api/v1/hub/import', { recovery_code: 'nonsense' }, 400, 'VALIDATION_ERROR'],
      ['POST', '/api/v1/updates/check', undefined, 409, 'UPDATE_CHECK_UNAVAILABLE'],
    ]
    for (const [method, path, body, status, code] of settingsErrors) {
      const r = await sys.request(method, path, { body })
      assert.equal(r.status, status, `${method} ${path}: ${r.text}`)
      assert.equal(r.json.error.code, code, `${method} ${path}`)
    }

    const source = await sys.addressSource()
    assert.equal(source.type, 'wan-ip')
    assert.equal((await sys.api('GET', `/api/v1/sources/${source.id}`)).config.ipv4.api_urls[0], sys.echo.url)
    assert.equal((await sys.api('POST', `/api/v1/sources/${source.id}/test`)).status, 'ok')
    assert.equal((await sys.api('PATCH', `/api/v1/sources/${source.id}`, { name: 'Home address' })).name, 'Home address')
    const synced = await sys.request('POST', `/api/v1/sources/${source.id}/sync`)
    assert.equal(synced.status, 200, synced.text)
    const created = await sys.request('POST', '/api/v1/dns/records/ddns', {
      body: { source_id: source.id, zone_id: zoneRow.id, record_name: `www.${zone}`, record_type: 'A', ttl: 0, enabled: true },
    })
    assert.equal(created.status, 201, created.text)
    const record = created.json
    assert.equal((await sys.api('GET', `/api/v1/dns/records/ddns/${record.id}`)).record_name, `www.${zone}`)

    const preview = await sys.api('POST', '/api/v1/reconcile/preview', {})
    const planned = preview.zones.find((z) => z.zone_id === zoneRow.id).plan.actions
    assert.deepEqual(
      planned.map((a) => [a.action, a.record, a.value]),
      [['create', `www.${zone}`, '203.0.113.7']],
    )
    const run = await sys.api('POST', '/api/v1/reconcile/apply', {})
    assert.equal(run.status, 'succeeded', JSON.stringify(run))
    assert.equal(run.created_count, 1)
    const managed = await sys.api('GET', `/api/v1/zones/${zoneRow.id}/managed-records`)
    assert.ok(JSON.stringify(managed).includes(`www.${zone}`))
    assert.deepEqual(
      (await sys.hub.records()).map((r) => [r.fqdn, r.value]),
      [[`www.${zone}`, '203.0.113.7']],
    )

    const one = await sys.api('POST', `/api/v1/dns/records/ddns/${record.id}/update`)
    assert.equal(one.status, 'succeeded')
    assert.equal(one.created_count + one.updated_count, 0, 'the record is up to date')

    // Removing the record removes it at the hub on the next run.
    assert.equal((await sys.request('DELETE', `/api/v1/dns/records/ddns/${record.id}`)).status, 200)
    const removal = await sys.api('POST', '/api/v1/reconcile/apply', { confirm_deletes: true })
    assert.equal(removal.status, 'succeeded', JSON.stringify(removal))
    assert.deepEqual(await sys.hub.records(), [])
    const events = (await sys.api('GET', '/api/v1/audit?limit=100')).events.map((e) => e.action)
    for (const action of ['dns.create', 'dns.delete']) assert.ok(events.includes(action), `audit has ${action}`)
    assert.deepEqual(await sys.api('DELETE', '/api/v1/hub/notices'), { ok: true })
    assert.deepEqual(await sys.api('POST', '/api/v1/auth/logout'), { ok: true })
  }),
)

test('the web security gate on the main and the remote listener', { timeout: 240000 }, () =>
  withSystem({}, async (sys) => {
    // A foreign Host from this machine is refused on every path.
    for (const path of ['/api/v1/health', '/health/live', '/api/v1/nodes']) {
      const r = await sys.request('GET', path, { headers: { Host: 'attacker.example.com' } })
      assert.deepEqual(errorOf(r), { status: 403, code: 'INVALID_HOST', message: '拒绝非法 Host 请求' }, path)
      assertFrame(r, path)
    }
    assert.equal((await sys.request('GET', '/api/v1/health', { headers: { Host: `localhost:${sys.port}` } })).status, 200)

    // Cross-site and cross-origin writes are refused; reads pass.
    const preview = '/api/v1/reconcile/preview'
    const crossSite = await sys.request('POST', preview, { body: {}, headers: { 'Sec-Fetch-Site': 'cross-site' } })
    assert.deepEqual(errorOf(crossSite), { status: 403, code: 'CSRF_BLOCKED', message: '已拦截跨站请求' })
    for (const origin of ['http://attacker.example.com', 'null', `http://localhost:${sys.port}`]) {
      const r = await sys.request('POST', preview, { body: {}, headers: { Origin: origin } })
      assert.deepEqual(errorOf(r), { status: 403, code: 'CSRF_BLOCKED', message: '已拦截跨源请求' }, origin)
    }
    assert.equal((await sys.request('POST', preview, { body: {}, headers: { Origin: sys.base } })).status, 200)
    assert.equal((await sys.request('GET', '/api/v1/nodes', { headers: { 'Sec-Fetch-Site': 'cross-site' } })).status, 200)

    // A password with local protection: loopback callers need a login or
    // the command-line token of data/cli.json.
    const set = await sys.request('PUT', '/api/v1/settings/web-access', {
      body: { enabled: false, protect_local: true, new_password: 'secret-pass' },
    })
    assert.equal(set.status, 200, set.text)
    assert.equal(set.json.has_password, true)
    const locked = await sys.request('GET', '/api/v1/nodes')
    assert.deepEqual(errorOf(locked), { status: 401, code: 'AUTH_REQUIRED', message: '请先输入访问密码登录' })
    assert.equal((await sys.request('GET', '/health/live')).status, 200)
    assert.equal((await sys.api('GET', '/api/v1/auth/status')).auth_required, true)

    const creds = JSON.parse(await readFile(join(sys.work, 'data', 'cli.json'), 'utf8'))
    assert.equal(creds.endpoint, sys.base)
    assert.match(creds.token, /^quorel_cli_[0-9a-f]{48}$/)
    const withToken = await sys.request('GET', '/api/v1/nodes', { headers: { 'X-Quorel-CLI-Token': creds.token } })
    assert.equal(withToken.status, 200)
    // The token with its last digit changed.
    const other = `${creds.token.slice(0, -1)}${creds.token.endsWith('0') ? '1' : '0'}`
    const badToken = await sys.request('GET', '/api/v1/nodes', { headers: { 'X-Quorel-CLI-Token': other } })
    assert.equal(badToken.status, 401)
    assert.equal((await sys.cli(['status', '--json'])).code, 0, 'the client finds the token itself')

    const wrong = await sys.request('POST', '/api/v1/auth/login', { body: { password: 'not-it' } })
    assert.deepEqual(errorOf(wrong), { status: 401, code: 'INVALID_PASSWORD', message: '访问密码错误' })
    const login = await sys.request('POST', '/api/v1/auth/login', { body: { password: 'secret-pass' } })
    assert.equal(login.status, 200)
    const cookie = (login.headers['set-cookie'] ?? []).find((c) => c.startsWith('quorel_session='))
    assert.ok(cookie, 'a session cookie')
    assert.match(cookie, /HttpOnly/i)
    assert.match(cookie, /SameSite=Strict/i)
    const session = cookie.split(';')[0]
    assert.equal((await sys.request('GET', '/api/v1/nodes', { headers: { Cookie: session } })).status, 200)
    const viaPassword = await sys.cli(['--url', sys.base, '--password', 'secret-pass', 'status', '--json'])
    assert.equal(viaPassword.code, 0, viaPassword.stdout + viaPassword.stderr)
    const noPassword = await sys.cli(['--url', sys.base, 'status', '--json'])
    assert.equal(noPassword.code, 1)
    assert.match(JSON.parse(noPassword.stdout).error, /请先输入访问密码登录/)

    // The remote listener on 127.0.0.2 always needs a login; the
    // command-line token does not count there.
    const remotePort = await freePort('127.0.0.2')
    const remoteAddr = `127.0.0.2:${remotePort}`
    const enabled = await sys.request('PUT', '/api/v1/settings/web-access', {
      body: { enabled: true, listen_addr: remoteAddr, protect_local: true },
      headers: { Cookie: session },
    })
    assert.equal(enabled.status, 200, enabled.text)
    assert.equal(enabled.json.active_listen_addr, remoteAddr)
    const remote = `http://${remoteAddr}`
    const remoteStatus = await http(`${remote}/api/v1/auth/status`)
    assert.equal(remoteStatus.json.is_remote, true)
    assert.equal(remoteStatus.json.auth_required, true)
    assert.equal(remoteStatus.json.authenticated, false)
    for (const headers of [{}, { 'X-Quorel-CLI-Token': creds.token }]) {
      const r = await http(`${remote}/api/v1/nodes`, { headers })
      assert.deepEqual(errorOf(r), { status: 401, code: 'AUTH_REQUIRED', message: '请先输入访问密码登录' })
    }
    const page = await http(`${remote}/`)
    assert.equal(page.status, 200)
    assert.match(page.text, /<!doctype html>/i)
    const remoteLogin = await http(`${remote}/api/v1/auth/login`, { method: 'POST', body: { password: 'secret-pass' } })
    assert.equal(remoteLogin.status, 200)
    const remoteSession = remoteLogin.headers['set-cookie'].find((c) => c.startsWith('quorel_session=')).split(';')[0]
    assert.equal((await http(`${remote}/api/v1/nodes`, { headers: { Cookie: remoteSession } })).status, 200)

    // Turning remote access off closes the listener.
    const off = await sys.request('PUT', '/api/v1/settings/web-access', {
      body: { enabled: false, listen_addr: remoteAddr, protect_local: false },
      headers: { Cookie: session },
    })
    assert.equal(off.status, 200, off.text)
    assert.equal(off.json.active_listen_addr, undefined)
    await assert.rejects(http(`${remote}/api/v1/auth/status`, { timeoutMs: 5000 }))
    assert.equal((await sys.request('GET', '/api/v1/nodes')).status, 200, 'loopback callers pass again')

    // Five wrong passwords within a minute: the next login is refused,
    // the right password too.
    for (let i = 0; i < 5; i++) {
      const r = await sys.request('POST', '/api/v1/auth/login', { body: { password: `wrong-${i}` } })
      assert.equal(r.status, 401)
    }
    const limited = await sys.request('POST', '/api/v1/auth/login', { body: { password: 'secret-pass' } })
    assert.equal(limited.status, 429)
    assert.equal(limited.json.error.code, 'RATE_LIMITED')
    assert.match(limited.json.error.message, /^尝试次数过多，请 \d+ 秒后重试$/)
  }),
)

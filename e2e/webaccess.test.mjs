// Login sessions on the running program: a full ended-session store ends
// every session by a new session key, and a settings change made at the
// same moment (one that moves the remote listener, which waits for a
// request still running on it) keeps that key, so no logged-out session
// opens the API again, on either listener, before or after a restart.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { createHmac, randomBytes } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { connect } from 'node:net'
import { join } from 'node:path'
import { test } from 'node:test'
import { promisify } from 'node:util'
import { freePort, http, withSystem, withTimeout } from './system.mjs'

// How many logged-out sessions the program keeps before it ends them all.
const ENDED_SESSION_BOUND = 4096
const password = 'secret-pass'

// The stored web-access document, read from the program's database as
// any other reader of the file would.
async function storedAccess(sys) {
  const db = join(sys.work, 'data', 'quorel.db')
  const { stdout } = await promisify(execFile)('sqlite3', [
    db,
    "SELECT value FROM application_metadata WHERE key = 'web_access_config'",
  ])
  return JSON.parse(stdout)
}

// A session token as the program signs one, under the stored key and
// password hash: the tag, the expiry second, 16 random bytes and the
// HMAC-SHA256 over the three.
function signSession(access) {
  const expiry = Math.floor(Date.now() / 1000) + 3600
  const head = `v2.${expiry}.${randomBytes(16).toString('base64url')}`
  const mac = createHmac('sha256', `${access.session_key}:${access.password_hash}`).update(head).digest('base64url')
  return `${head}.${mac}`
}

// Whether a TCP connection to host:port is refused.
function refused(host, port) {
  return new Promise((ok) => {
    const socket = connect({ host, port })
    socket.on('connect', () => {
      socket.destroy()
      ok(false)
    })
    socket.on('error', () => ok(true))
  })
}

// Runs fn over items, limit at a time; answers the results in order.
async function pool(items, limit, fn) {
  const out = new Array(items.length)
  let next = 0
  const worker = async () => {
    while (next < items.length) {
      const i = next++
      out[i] = await fn(items[i], i)
    }
  }
  await Promise.all(Array.from({ length: limit }, worker))
  return out
}

test('a settings change never brings logged-out sessions back', { timeout: 300000 }, () =>
  withSystem({}, async (sys) => {
    const cli = JSON.parse(await readFile(join(sys.work, 'data', 'cli.json'), 'utf8'))
    const admin = { 'X-Quorel-CLI-Token': cli.token }
    const firstRemote = `127.0.0.2:${await freePort('127.0.0.2')}`
    const on = await sys.request('PUT', '/api/v1/settings/web-access', {
      body: { enabled: true, listen_addr: firstRemote, protect_local: true, new_password: password },
      headers: admin,
    })
    assert.equal(on.status, 200, on.text)
    assert.equal(on.json.active_listen_addr, firstRemote)

    // Every session the store can keep, logged out, and one more.
    const access = await storedAccess(sys)
    const tokens = Array.from({ length: ENDED_SESSION_BOUND + 1 }, () => signSession(access))
    const opens = async (base, token) =>
      (await http(`${base}/api/v1/nodes`, { headers: { Cookie: `quorel_session=${token}` } })).status
    assert.equal(await opens(sys.base, tokens[0]), 200, 'a signed session opens the API')
    const loggedOut = await pool(tokens.slice(0, ENDED_SESSION_BOUND), 8, async (token) => {
      const r = await sys.request('POST', '/api/v1/auth/logout', { headers: { Cookie: `quorel_session=${token}` } })
      return r.status
    })
    assert.deepEqual([...new Set(loggedOut)], [200])
    assert.equal(await opens(sys.base, tokens[0]), 401)
    const last = tokens[ENDED_SESSION_BOUND]
    assert.equal(await opens(sys.base, last), 200)

    // A request held on the remote listener: the hub never answers it.
    const remoteLogin = await http(`http://${firstRemote}/api/v1/auth/login`, { method: 'POST', body: { password } })
    assert.equal(remoteLogin.status, 200, remoteLogin.text)
    const remoteSession = remoteLogin.headers['set-cookie'].find((c) => c.startsWith('quorel_session=')).split(';')[0]
    const reached = sys.hub.holdNext('GET', '/v1/catalog')
    const held = http(`http://${firstRemote}/api/v1/hub/catalog`, { headers: { Cookie: remoteSession } }).catch(
      (err) => err,
    )
    await withTimeout(reached, 60000, 'the held catalogue request')

    // The change moves the listener: the old one stops accepting, then
    // waits for the held request. Meanwhile the store overflows.
    const [host, port] = firstRemote.split(':')
    const nextRemote = `127.0.0.2:${await freePort('127.0.0.2')}`
    const change = sys.request('PUT', '/api/v1/settings/web-access', {
      body: { enabled: true, listen_addr: nextRemote, protect_local: true },
      headers: admin,
    })
    while (!(await refused(host, Number(port)))) await new Promise((ok) => setTimeout(ok, 5))
    const overflow = await sys.request('POST', '/api/v1/auth/logout', { headers: { Cookie: `quorel_session=${last}` } })
    assert.equal(overflow.status, 200)
    const login = await sys.request('POST', '/api/v1/auth/login', { body: { password } })
    assert.equal(login.status, 200, login.text)
    const fresh = login.headers['set-cookie'].find((c) => c.startsWith('quorel_session=')).split(';')[0].slice(15)
    const moved = await change
    assert.equal(moved.status, 200, moved.text)
    assert.equal(moved.json.active_listen_addr, nextRemote)
    await held

    const check = async (when) => {
      for (const base of [sys.base, `http://${nextRemote}`]) {
        const statuses = await pool(tokens, 16, (token) => opens(base, token))
        const open = statuses.filter((s) => s !== 401).length
        assert.equal(open, 0, `${when}: ${open} logged-out sessions open ${base}`)
        assert.equal(await opens(base, fresh), 200, `${when}: the session made after the rotation on ${base}`)
      }
    }
    await check('after the change')
    assert.notEqual((await storedAccess(sys)).session_key, access.session_key, 'the session key stays rotated')
    await sys.stopProgram()
    await sys.startProgram()
    await check('after a restart')
  }),
)

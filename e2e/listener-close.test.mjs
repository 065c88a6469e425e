// Requests that the program ends itself: a catalogue request held on the
// remote listener (the hub's answer held back) while the listener moves,
// while it is turned off and while the program stops. Each client gets the
// 503 of the cancelled request before its connection closes, and the
// program logs each such request once at info level; its log holds no
// error.
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import { freePort, http, withSystem, withTimeout } from './system.mjs'

const password = 'listener-pass'

async function logRecords(sys, name) {
  const text = await readFile(join(sys.work, 'data', 'logs', name), 'utf8')
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
}

test('requests ended by a listener move, a turn-off or a stop are answered and are not errors', { timeout: 120000 }, () =>
  withSystem({}, async (sys) => {
    const settings = (body) => sys.request('PUT', '/api/v1/settings/web-access', { body })
    let remote = `127.0.0.2:${await freePort('127.0.0.2')}`
    const on = await settings({ enabled: true, listen_addr: remote, new_password: password })
    assert.equal(on.status, 200, on.text)

    // Sends a catalogue request to the remote listener, waits until the hub
    // has it, runs close and answers what the client got.
    const heldWhile = async (close) => {
      const login = await http(`http://${remote}/api/v1/auth/login`, { method: 'POST', body: { password } })
      assert.equal(login.status, 200, login.text)
      const cookie = login.headers['set-cookie'].find((c) => c.startsWith('quorel_session=')).split(';')[0]
      const reached = sys.hub.holdNext('GET', '/v1/catalog')
      const answer = http(`http://${remote}/api/v1/hub/catalog`, { headers: { Cookie: cookie } }).catch((err) => err)
      await withTimeout(reached, 60000, 'the held catalogue request')
      await close()
      return answer
    }
    const answers = []
    for (let i = 0; i < 2; i++) {
      const next = `127.0.0.2:${await freePort('127.0.0.2')}`
      answers.push(
        await heldWhile(async () => {
          const moved = await settings({ enabled: true, listen_addr: next })
          assert.equal(moved.status, 200, moved.text)
          assert.equal(moved.json.active_listen_addr, next)
        }),
      )
      remote = next
    }
    answers.push(
      await heldWhile(async () => {
        const off = await settings({ enabled: false, listen_addr: remote })
        assert.equal(off.status, 200, off.text)
      }),
    )
    const again = await settings({ enabled: true, listen_addr: remote })
    assert.equal(again.status, 200, again.text)
    answers.push(
      await heldWhile(async () => {
        const exit = await sys.stopProgram()
        assert.deepEqual(exit, { code: 0, signal: null })
      }),
    )

    for (const [i, a] of answers.entries()) {
      assert.equal(a.status, 503, `request ${i}: ${a.message ?? a.text}`)
      assert.equal(a.json?.error?.code, 'TEMPORARY_ERROR', `request ${i}: ${a.text}`)
      assert.equal(a.headers.connection, 'close', `request ${i}`)
    }
    const records = await logRecords(sys, 'quorel.log')
    assert.deepEqual(
      records.filter((r) => r.level === 'ERROR'),
      [],
      'no error records',
    )
    const ended = records.filter((r) => r.msg === 'API request ended by server shutdown')
    assert.equal(ended.length, answers.length)
    assert.deepEqual([...new Set(ended.map((r) => `${r.level} ${r.path} ${r.status}`))], ['INFO /api/v1/hub/catalog 503'])
    const access = (await logRecords(sys, 'quorel-access.log')).filter((r) => r.path === '/api/v1/hub/catalog')
    assert.deepEqual([...new Set(access.map((r) => `${r.level} ${r.msg}`))], ['INFO HTTP request ended by server shutdown'])
  }),
)

// A soak of parallel clients against the real program: the release build
// started headless with the fake hub and a loopback address echo, in a
// fresh work folder; one free zone claimed from the hub, one public-address
// source asking the echo, and the remote listener turned on with a
// password on a second loopback port. Then, for the given time, N clients
// of each kind at once, each one request at a time over keep-alive
// connections:
//
//   health    GET /api/v1/health
//   ddns      POST /api/v1/dns/records/ddns (a new record name every time)
//   provider  POST /api/v1/providers (a new name every time; a Cloudflare
//             account without a domain, so nothing leaves the machine)
//   console   the reads of the console's overview, DDNS and domains
//             screens, one screen after another
//   remote    GET /health/ready on the remote listener, without a login
//
// Every answer is counted by status; a 500 (or any 5xx), a connection
// failure or a request left without an answer is a failure. The ids of
// every acknowledged create (201) are kept. At the end the program is
// stopped with SIGTERM, started again on the same work folder, and every
// acknowledged DDNS record and provider must be in the lists it answers.
// The program dying during the run (exit or signal) is reported with the
// end of its output; it runs with core files allowed, written into the
// work folder, which is kept when anything failed.
//
// Usage: node bench/parallel_soak.mjs [seconds]
//   QUOREL_SOAK_SECONDS  run time when no argument is given (default 600)
//   QUOREL_SOAK_CLIENTS  clients of each kind (default 16)
//   QUOREL_PROGRAM       the program (default build/release/cmd/tamrik/quorel)
//   QUOREL_FAKEHUB       the fake hub (default build/ci/internal/testing/fakehub/fakehub)
// Exits 1 on a crash, a failure answer or a missing row.
import { Agent, request as httpRequest } from 'node:http'
import { readFileSync } from 'node:fs'
import { mkdir, mkdtemp, readdir, rm } from 'node:fs/promises'
import { loadavg, tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { performance } from 'node:perf_hooks'

const root = resolve(import.meta.dirname, '..')
process.env.QUOREL_PROGRAM ??= join(root, 'build/release/cmd/tamrik/quorel')
process.env.QUOREL_FAKEHUB ??= join(root, 'build/ci/internal/testing/fakehub/fakehub')
const { freePort, running, startAddressEcho, startChild, startFakeHub, stopChild, waitHealthy } = await import(
  '../e2e/processes.mjs'
)
const { http, FREE_BASE } = await import('../e2e/system.mjs')

const program = process.env.QUOREL_PROGRAM
const seconds = Number(process.argv[2] ?? process.env.QUOREL_SOAK_SECONDS ?? 600)
const clients = Number(process.env.QUOREL_SOAK_CLIENTS ?? 16)
if (!(seconds > 0) || !(clients > 0)) {
  console.error('usage: node bench/parallel_soak.mjs [seconds]  (QUOREL_SOAK_CLIENTS > 0)')
  process.exit(2)
}
const requestTimeoutMs = 60000
const password = 'soak-access-password'

const load = () => loadavg().map((v) => v.toFixed(1)).join(' ')
const quantile = (sorted, q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN)
// The resident memory of a process, in MiB ('-' once it is gone).
function rss(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)
    return m ? `${(Number(m[1]) / 1024).toFixed(0)} MiB` : '-'
  } catch {
    return '-'
  }
}
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : '-')

async function must(method, url, body) {
  const r = await http(url, { method, body })
  if (r.status < 200 || r.status > 299) throw new Error(`${method} ${url}: ${r.status} ${r.text}`)
  return r.json
}

// One request over agent. Answers { status, ms, body } where body is the
// text when keep is true (and for every answer that is not 2xx, so
// failures can be shown) and status is a word for a connection failure or
// a timeout. Bodies that are not kept are drained without being held.
function exchange(agent, url, { method = 'GET', body, keep = false } = {}) {
  const payload = body === undefined ? undefined : JSON.stringify(body)
  const headers = {}
  if (payload !== undefined) {
    headers['Content-Type'] = 'application/json'
    headers['Content-Length'] = Buffer.byteLength(payload)
  }
  const t0 = performance.now()
  return new Promise((ok) => {
    let settled = false
    const settle = (answer) => {
      if (!settled) {
        settled = true
        ok({ ...answer, ms: performance.now() - t0 })
      }
    }
    const req = httpRequest(url, { method, headers, agent, timeout: requestTimeoutMs }, (res) => {
      const hold = keep || res.statusCode < 200 || res.statusCode > 299
      const parts = []
      res.on('data', (d) => {
        if (hold) parts.push(d)
      })
      res.on('error', (err) => settle({ status: `connection: ${err.code ?? err.message}` }))
      res.on('end', () => settle({ status: res.statusCode, body: hold ? Buffer.concat(parts).toString('utf8') : '' }))
    })
    req.on('timeout', () => req.destroy(Object.assign(new Error('timeout'), { code: 'TIMEOUT' })))
    req.on('error', (err) => settle({ status: `connection: ${err.code ?? err.message}` }))
    if (payload !== undefined) req.write(payload)
    req.end()
  })
}

// Every "id" member in a JSON list answer, read as it streams in (the
// lists can be far larger than one string may be).
function listedIDs(url) {
  return new Promise((ok, fail) => {
    const ids = new Set()
    const pattern = /"id":"([^"\\]+)"/g
    let carry = ''
    const req = httpRequest(url, { timeout: 600000 }, (res) => {
      if (res.statusCode !== 200) {
        res.resume()
        fail(new Error(`GET ${url}: ${res.statusCode}`))
        return
      }
      res.setEncoding('utf8')
      res.on('data', (text) => {
        const all = carry + text
        let last = 0
        for (const m of all.matchAll(pattern)) {
          ids.add(m[1])
          last = m.index + m[0].length
        }
        carry = all.slice(Math.max(last, all.length - 200))
      })
      res.on('error', fail)
      res.on('end', () => ok(ids))
    })
    req.on('timeout', () => req.destroy(new Error(`GET ${url}: no answer`)))
    req.on('error', fail)
    req.end()
  })
}

// Counts of one kind of client: answers by status, latencies, the first
// failure bodies.
class Tally {
  constructor(name) {
    this.name = name
    this.latencies = []
    this.byStatus = new Map()
    this.failures = new Map() // status and the start of the body: count
    this.paths = new Map() // console reads: latencies per path
  }

  add(answer, path) {
    this.latencies.push(answer.ms)
    this.byStatus.set(answer.status, (this.byStatus.get(answer.status) ?? 0) + 1)
    if (path) {
      if (!this.paths.has(path)) this.paths.set(path, [])
      this.paths.get(path).push(answer.ms)
    }
    if (failed(answer)) {
      const body = (answer.body ?? '').replace(/"request_id":"[^"]*",?/g, '').slice(0, 300).trim()
      const key = `${path ?? this.name}: ${answer.status} ${body}`
      if (this.failures.has(key) || this.failures.size < 20) this.failures.set(key, (this.failures.get(key) ?? 0) + 1)
    }
  }

  count() {
    return this.latencies.length
  }

  failureCount() {
    let n = 0
    for (const [status, c] of this.byStatus) if (failed({ status })) n += c
    return n
  }
}

const failed = (answer) => typeof answer.status !== 'number' || answer.status >= 500

function startProgram(work, env, port) {
  // Core files allowed (the system writes them into the work folder, the
  // program's working directory); the shell becomes the program.
  return startChild(
    '/bin/sh',
    ['-c', 'ulimit -c unlimited 2>/dev/null; exec "$0" "$@"', program, '--headless', '--workdir', work],
    {
      ...env,
      TAMRIK_LISTEN_ADDR: `127.0.0.1:${port}`,
      TAMRIK_OPEN_BROWSER: 'false',
      TAMRIK_UPDATE_CHECK_ENABLED: 'false',
      TAMRIK_SCHEDULER_INTERVAL: '1h',
    },
    { cwd: work },
  )
}

const dir = await mkdtemp(join(tmpdir(), 'quorel-soak-'))
const work = join(dir, 'work')
const home = join(dir, 'home')
await mkdir(work, { recursive: true })
await mkdir(home, { recursive: true })
const hub = await startFakeHub(['--max-records', '100000000'])
const echo = await startAddressEcho('203.0.113.7')
const port = await freePort()
const remotePort = await freePort()
const base = `http://127.0.0.1:${port}`
const remote = `http://127.0.0.1:${remotePort}`
const env = {
  PATH: process.env.PATH,
  HOME: home,
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_DATA_HOME: join(home, '.local/share'),
  QUOREL_HUB_URL: hub.url,
}

let proc = startProgram(work, env, port)
let ok = true
const problems = []
try {
  await waitHealthy(base, proc, 30000)

  // What the writers need: a free zone, an address source asking the
  // loopback echo, and the remote listener with a password.
  await must('POST', `${base}/api/v1/hub/claim`, { base_domain: FREE_BASE, prefix: 'soak' })
  const zoneName = `soak.${FREE_BASE}`
  const zone = (await must('GET', `${base}/api/v1/zones`)).zones.find((z) => z.name === zoneName)
  if (!zone) throw new Error(`zone ${zoneName} not listed after the claim`)
  const source = await must('POST', `${base}/api/v1/sources`, {
    type: 'wan-ip',
    name: 'Home',
    enabled: true,
    config: {
      ipv4: { enabled: true, override: true, api_urls: [echo.url] },
      ipv6: { enabled: false, override: false, api_urls: [] },
    },
  })
  await must('POST', `${base}/api/v1/sources/${source.id}/sync`)
  const access = await must('PUT', `${base}/api/v1/settings/web-access`, {
    enabled: true,
    listen_addr: `127.0.0.1:${remotePort}`,
    protect_local: false,
    new_password: password,
    clear_password: false,
  })
  if (access.active_listen_addr !== `127.0.0.1:${remotePort}`) {
    throw new Error(`remote listener not running: ${JSON.stringify(access)}`)
  }
  const unauth = await http(`${remote}/api/v1/health`)
  if (unauth.status !== 401) throw new Error(`remote API without login answered ${unauth.status}, not 401`)


  const agents = []
  const agent = () => {
    const a = new Agent({ keepAlive: true, maxSockets: 1 })
    agents.push(a)
    return a
  }
  const tallies = {
    health: new Tally('health'),
    ddns: new Tally('ddns'),
    provider: new Tally('provider'),
    console: new Tally('console'),
    remote: new Tally('remote'),
  }
  const createdRecords = []
  const createdProviders = []
  const consoleScreens = [
    // overview
    [
      '/api/v1/health',
      '/api/v1/zones',
      '/api/v1/nodes?limit=50',
      '/api/v1/nodes?limit=1&online=true',
      '/api/v1/dns/records/ddns',
      '/api/v1/dns/records/nodes',
      '/api/v1/audit?action=reconcile&limit=1',
      '/api/v1/hub/leases',
    ],
    // DDNS records
    ['/api/v1/dns/records/ddns', '/api/v1/sources', '/api/v1/zones', '/api/v1/providers', '/api/v1/hub/leases'],
    // domains
    ['/api/v1/zones', '/api/v1/providers', '/api/v1/hub/leases'],
  ]

  // The program dying during the run ends it at once.
  const t0 = performance.now()
  const deadline = t0 + seconds * 1000
  let crash = null
  let stopping = false
  proc.exited.then((how) => {
    if (!stopping) crash = { ...how, after: (performance.now() - t0) / 1000 }
  })
  const going = () => performance.now() < deadline && crash === null

  const kinds = {
    async health(a) {
      while (going()) tallies.health.add(await exchange(a, `${base}/api/v1/health`))
    },
    async ddns(a, c) {
      for (let i = 0; going(); i++) {
        const body = {
          source_id: source.id,
          zone_id: zone.id,
          record_name: `c${c}-${i}`,
          record_type: 'A',
          ttl: 0,
          enabled: true,
        }
        const r = await exchange(a, `${base}/api/v1/dns/records/ddns`, { method: 'POST', body, keep: true })
        tallies.ddns.add(r)
        if (r.status === 201) createdRecords.push(JSON.parse(r.body).id)
      }
    },
    async provider(a, c) {
      for (let i = 0; going(); i++) {
        const body = { name: `soak-${c}-${i}`, type: 'cloudflare', api_token: 'soak-token', enabled: false }
        const r = await exchange(a, `${base}/api/v1/providers`, { method: 'POST', body, keep: true })
        tallies.provider.add(r)
        if (r.status === 201) createdProviders.push(JSON.parse(r.body).id)
      }
    },
    async console(a, c) {
      for (let s = c; going(); s++) {
        for (const path of consoleScreens[s % consoleScreens.length]) {
          if (!going()) break
          tallies.console.add(await exchange(a, `${base}${path}`), path)
        }
      }
    },
    async remote(a) {
      while (going()) tallies.remote.add(await exchange(a, `${remote}/health/ready`))
    },
  }

  console.log(
    `program ${program}\n${clients} clients of each kind for ${seconds} s; load average at the start ${load()}; ` +
      `program RSS ${rss(proc.child.pid)}`,
  )
  const progress = setInterval(() => {
    const counts = Object.values(tallies)
      .map((t) => `${t.name} ${t.count()}`)
      .join(', ')
    console.log(
      `  ${((performance.now() - t0) / 1000).toFixed(0)} s: ${counts}; load ${load()}; program RSS ${rss(proc.child.pid)}`,
    )
  }, 60000)
  const runs = []
  for (const run of Object.values(kinds)) {
    for (let c = 0; c < clients; c++) runs.push(run(agent(), c))
  }
  await Promise.all(runs)
  clearInterval(progress)
  const elapsed = (performance.now() - t0) / 1000
  const loadAtEnd = `${load()}; program RSS ${rss(proc.child.pid)}`
  for (const a of agents) a.destroy()

  // The summary of the run.
  console.log(`\nran ${elapsed.toFixed(1)} s; load average at the end ${loadAtEnd}`)
  console.log('| kind | requests | requests/s | p50 | p99 | max | answers by status |')
  console.log('|---|---|---|---|---|---|---|')
  for (const t of Object.values(tallies)) {
    const sorted = Float64Array.from(t.latencies).sort()
    const statuses = [...t.byStatus.entries()]
      .sort((x, y) => String(x[0]).localeCompare(String(y[0])))
      .map(([s, n]) => `${s}: ${n.toLocaleString('en')}`)
      .join(', ')
    console.log(
      `| ${t.name} | ${t.count().toLocaleString('en')} | ${(t.count() / elapsed).toFixed(0)} | ` +
        `${ms(quantile(sorted, 0.5))} | ${ms(quantile(sorted, 0.99))} | ${ms(sorted[sorted.length - 1])} | ${statuses} |`,
    )
  }
  console.log('\nconsole reads by path:')
  console.log('| path | requests | p50 | p99 |')
  console.log('|---|---|---|---|')
  for (const [path, values] of tallies.console.paths) {
    const sorted = Float64Array.from(values).sort()
    console.log(
      `| ${path} | ${values.length.toLocaleString('en')} | ${ms(quantile(sorted, 0.5))} | ${ms(quantile(sorted, 0.99))} |`,
    )
  }
  for (const t of Object.values(tallies)) {
    const n = t.failureCount()
    if (n > 0) {
      ok = false
      problems.push(`${t.name}: ${n} failed requests`)
      const kinds = [...t.failures].map(([key, count]) => `${count} x ${key}`)
      console.log(`\n${t.name}: ${n} failed requests, by kind (the first 20 kinds):\n  ${kinds.join('\n  ')}`)
    }
  }

  if (crash) {
    ok = false
    problems.push(`the program died after ${crash.after.toFixed(1)} s (exit ${crash.code}, signal ${crash.signal})`)
    console.log(`\nCRASH after ${crash.after.toFixed(1)} s: exit code ${crash.code}, signal ${crash.signal}`)
    console.log(`end of the program's output:\n${proc.output().slice(-6000)}`)
  } else {
    stopping = true
    const how = await stopChild(proc)
    if (how.code !== 0) {
      ok = false
      problems.push(`the program's stop ended with exit ${how.code}, signal ${how.signal}`)
      console.log(`\nstop: exit ${how.code}, signal ${how.signal}\n${proc.output().slice(-6000)}`)
    }
  }
  // Every acknowledged write must outlive a stop and a start (after a
  // crash too).
  {
    proc = startProgram(work, env, port)
    await waitHealthy(base, proc, 120000)
    const records = await listedIDs(`${base}/api/v1/dns/records/ddns`)
    const providers = await listedIDs(`${base}/api/v1/providers`)
    const missingRecords = createdRecords.filter((id) => !records.has(id))
    const missingProviders = createdProviders.filter((id) => !providers.has(id))
    const ready = await http(`${remote}/health/ready`)
    console.log(
      `\nafter ${crash ? 'the crash' : 'a stop'} and a start: ${createdRecords.length.toLocaleString('en')} acknowledged DDNS records, ` +
        `${missingRecords.length} missing (${records.size.toLocaleString('en')} ids listed); ` +
        `${createdProviders.length.toLocaleString('en')} acknowledged providers, ${missingProviders.length} missing ` +
        `(${providers.size.toLocaleString('en')} ids listed); remote /health/ready ${ready.status}`,
    )
    if (missingRecords.length || missingProviders.length) {
      ok = false
      problems.push(`missing after restart: ${missingRecords.length} records, ${missingProviders.length} providers`)
      console.log(`missing records (first 20): ${missingRecords.slice(0, 20).join(' ')}`)
      console.log(`missing providers (first 20): ${missingProviders.slice(0, 20).join(' ')}`)
    }
    if (ready.status !== 200) {
      ok = false
      problems.push(`remote listener after restart answered ${ready.status}`)
    }
  }
} catch (err) {
  ok = false
  problems.push(String(err?.stack ?? err))
  console.error(`${err?.stack ?? err}\nend of the program's output:\n${proc.output().slice(-6000)}`)
} finally {
  if (running(proc)) {
    const how = await stopChild(proc)
    if (ok && how.code !== 0) {
      ok = false
      problems.push(`the final stop ended with exit ${how.code}, signal ${how.signal}`)
    }
  }
  await stopChild(hub)
  await echo.close()
  if (ok) await rm(dir, { recursive: true, force: true })
  else {
    const cores = (await readdir(work)).filter((f) => f.startsWith('core'))
    console.log(`\nwork folder kept: ${work}${cores.length ? ` (core files: ${cores.join(', ')})` : ''}`)
  }
}
console.log(ok ? '\nPASS: no crash, no failed answer, every acknowledged write present after a restart' : `\nFAIL: ${problems.join('; ')}`)
process.exit(ok ? 0 : 1)

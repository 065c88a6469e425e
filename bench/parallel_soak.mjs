// A soak of parallel clients against the real program: the release build
// started headless with the fake hub and loopback address echoes, in a
// fresh work folder; one free zone claimed from the hub, one public-address
// source asking the echo, a second one asking an echo that answers slowly,
// and the remote listener turned on with a password on a second loopback
// port. Then, for the given time, N clients of each kind at once, each one
// request at a time over keep-alive connections:
//
//   health    GET /api/v1/health
//   ddns      POST /api/v1/dns/records/ddns (a new record name every time)
//   provider  POST /api/v1/providers (a new name every time; a Cloudflare
//             account without a domain, so nothing leaves the machine)
//   console   the reads of the console's overview, DDNS and domains
//             screens, one screen after another
//   remote    GET /health/ready on the remote listener, without a login
//   churn     a DDNS record and a provider made, changed (TTL), renamed
//             and deleted, one request after another
//   sync      POST /api/v1/sources/{id}/sync of the slow source, whose
//             synchronisations callers share
//   update    POST /api/v1/dns/records/ddns/{id}/update of one of four
//             records (a source synchronisation and a run)
//   settings  PATCH /api/v1/settings (the request time-out), one client
//   access    PUT /api/v1/settings/web-access with the state it already
//             has (remote access on, the same address, no new password)
//   pairs     two PATCHes of different fields sent at once over two
//             connections, then the item read back: a DDNS record of its
//             own (TTL and enabled) and a public-address source of its own
//             (name and enabled), by turns; both values must be stored
//   deletes   in a second free zone, a DDNS record made, then its update
//             (a run that publishes it) and its DELETE sent at once; once
//             both answered and the delete was acknowledged, the zone's
//             managed and provider records must hold nothing of that name
//
// Clients hang up: every writer leaves some of its requests after 1 to 20
// ms (the access clients every other one), and the sync and update
// clients some of theirs after up to 600 ms,
// as a closed browser tab, Ctrl+C or a script's time-out does. A request
// left so counts as neither answered nor failed; what it changed is
// unknown, so a record or provider that one touched is only checked for
// outliving the restart as it was before it.
//
// Every answer is counted by status; a 500 (or any 5xx), a connection
// failure or a request left without an answer is a failure. At the end
// the program is stopped with SIGTERM and started again on the same work
// folder: every acknowledged create must be listed, every acknowledged
// delete gone, every record and provider whose changes were all
// acknowledged as they were left, every other one and the settings as
// they were read before the stop; the program's log must hold no
// "transaction within a transaction" and no record at error level. A last
// phase (short enough for the audit table's 2,000 events) churns providers
// and DDNS records with hang-ups and then checks that every create, rename
// and delete that happened has its audit event.
// The program dying during the run (exit or signal) is reported with the
// end of its output; it runs with core files allowed, written into the
// work folder, which is kept when anything failed.
//
// Usage: node bench/parallel_soak.mjs [seconds]
//   QUOREL_SOAK_SECONDS  run time when no argument is given (default 600)
//   QUOREL_SOAK_CLIENTS  clients of each kind (default 16)
//   QUOREL_SOAK_MIX      only the named kinds, with their own counts, as
//                        kind=clients pairs separated by commas (such as
//                        access=20,ddns=4,provider=4,console=4)
//   QUOREL_PROGRAM       the program (default build/release/cmd/tamrik/quorel)
//   QUOREL_FAKEHUB       the fake hub (default build/ci/internal/testing/fakehub/fakehub)
// Exits 1 on a crash, a failure answer, a missing or changed row, a missing
// audit event or an error in the program's log.
import { Agent, createServer, request as httpRequest } from 'node:http'
import { readFileSync } from 'node:fs'
import { mkdir, mkdtemp, readdir, rm } from 'node:fs/promises'
import { loadavg, tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { performance } from 'node:perf_hooks'

const root = resolve(import.meta.dirname, '..')
process.env.QUOREL_PROGRAM ??= join(root, 'build/release/cmd/tamrik/quorel')
process.env.QUOREL_FAKEHUB ??= join(root, 'build/ci/internal/testing/fakehub/fakehub')
const { freePort, homeEnv, running, startAddressEcho, startChild, startFakeHub, stopChild, waitHealthy } = await import(
  '../e2e/processes.mjs'
)
const { http, FREE_BASE } = await import('../e2e/system.mjs')

const program = process.env.QUOREL_PROGRAM
const seconds = Number(process.argv[2] ?? process.env.QUOREL_SOAK_SECONDS ?? 600)
const clients = Number(process.env.QUOREL_SOAK_CLIENTS ?? 16)
const kindNames = [
  'health',
  'ddns',
  'provider',
  'console',
  'remote',
  'churn',
  'sync',
  'update',
  'settings',
  'access',
  'pairs',
  'deletes',
]
const mix = process.env.QUOREL_SOAK_MIX
  ? Object.fromEntries(
      process.env.QUOREL_SOAK_MIX.split(',').map((pair) => {
        const [kind, n] = pair.split('=').map((x) => x.trim())
        return [kind, Number(n)]
      }),
    )
  : null
if (
  !(seconds > 0) ||
  !(clients > 0) ||
  (mix && Object.entries(mix).some(([kind, n]) => !kindNames.includes(kind) || !(n >= 0)))
) {
  console.error(
    'usage: node bench/parallel_soak.mjs [seconds]  (QUOREL_SOAK_CLIENTS > 0; ' +
      `QUOREL_SOAK_MIX kind=clients,... of ${kindNames.join(', ')})`,
  )
  process.exit(2)
}
const requestTimeoutMs = 60000
const password = 'soak-access-password'
// How long the slow echo takes to answer.
const slowEchoMs = 400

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
// A small deterministic spread of numbers per client and step.
const spread = (c, i, n) => (c * 7919 + i * 104729) % n

async function must(method, url, body) {
  const r = await http(url, { method, body })
  if (r.status < 200 || r.status > 299) throw new Error(`${method} ${url}: ${r.status} ${r.text}`)
  return r.json
}

const HUNG_UP = 'hung up'

// One request over agent. Answers { status, ms, body } where body is the
// text when keep is true (and for every answer that is not 2xx, so
// failures can be shown) and status is a word for a connection failure, a
// timeout or a request the client left (hangUpMs: it closes the
// connection that many milliseconds after sending, unless the answer came
// first). Bodies that are not kept are drained without being held.
function exchange(agent, url, { method = 'GET', body, keep = false, hangUpMs } = {}) {
  const payload = body === undefined ? undefined : JSON.stringify(body)
  const headers = {}
  if (payload !== undefined) {
    headers['Content-Type'] = 'application/json'
    headers['Content-Length'] = Buffer.byteLength(payload)
  }
  const t0 = performance.now()
  return new Promise((ok) => {
    let settled = false
    let timer
    const settle = (answer) => {
      if (!settled) {
        settled = true
        clearTimeout(timer)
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
    if (hangUpMs !== undefined) {
      timer = setTimeout(() => {
        settle({ status: HUNG_UP })
        req.destroy()
      }, hangUpMs)
    }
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
    if (answer.status !== HUNG_UP) this.latencies.push(answer.ms)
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
    return answer
  }

  count() {
    let n = 0
    for (const c of this.byStatus.values()) n += c
    return n
  }

  failureCount() {
    let n = 0
    for (const [status, c] of this.byStatus) if (failed({ status })) n += c
    return n
  }
}

const failed = (answer) => answer.status !== HUNG_UP && (typeof answer.status !== 'number' || answer.status >= 500)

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

// An echo that answers each request after delay ms.
async function startSlowEcho(address, delay) {
  const server = createServer((req, res) => {
    setTimeout(() => {
      res.writeHead(200, { 'Content-Type': 'text/plain' })
      res.end(`${address}\n`)
    }, delay)
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  return {
    url: `http://127.0.0.1:${server.address().port}/ip`,
    close: () => {
      server.closeAllConnections()
      return new Promise((ok) => server.close(ok))
    },
  }
}

// What the program wrote that a healthy run never writes: records at
// error level and a connection left inside a transaction, from start.
function logProblems(output, start = 0) {
  const lines = output.slice(start).split('\n')
  const errors = lines.filter((l) => /\bERROR\b/.test(l))
  const stuck = lines.filter((l) => l.includes('transaction within a transaction'))
  return { errors, stuck }
}

// The records and providers the churn clients made: what each should be
// after the run. An item whose every request was answered is certain;
// one with a request left is not (its state is read before the stop).
class Items {
  constructor() {
    this.all = new Map() // id: { kind, label, deleted, certain }
  }
  made(kind, id, label) {
    this.all.set(id, { kind, label, deleted: false, certain: true })
  }
  answered(id, change) {
    Object.assign(this.all.get(id), change)
  }
  left(id) {
    this.all.get(id).certain = false
  }
}

const itemURL = (base, item, id) =>
  item.kind === 'ddns' ? `${base}/api/v1/dns/records/ddns/${id}` : `${base}/api/v1/providers/${id}`
// An item as the program shows it: 'gone', or its name (a DDNS record's
// first label).
async function readItem(base, id, item) {
  const r = await http(itemURL(base, item, id))
  if (r.status === 404) return 'gone'
  if (r.status !== 200) throw new Error(`GET ${itemURL(base, item, id)}: ${r.status} ${r.text}`)
  return item.kind === 'ddns' ? r.json.record_name.split('.')[0] : r.json.name
}

const dir = await mkdtemp(join(tmpdir(), 'quorel-soak-'))
const work = join(dir, 'work')
const home = join(dir, 'home')
await mkdir(work, { recursive: true })
await mkdir(home, { recursive: true })
const hub = await startFakeHub(['--max-records', '100000000'])
const echo = await startAddressEcho('203.0.113.7')
const slowEcho = await startSlowEcho('203.0.113.8', slowEchoMs)
const port = await freePort()
const remotePort = await freePort()
const base = `http://127.0.0.1:${port}`
const remote = `http://127.0.0.1:${remotePort}`
const env = homeEnv(home, hub.url)

let proc = startProgram(work, env, port)
let ok = true
const problems = []
const fail = (problem, detail) => {
  ok = false
  problems.push(problem)
  if (detail) console.log(detail)
}
// Log problems of one program run.
const checkLog = (what, p) => {
  const { errors, stuck } = logProblems(p.output())
  console.log(`program log ${what}: ${errors.length} records at error level, ${stuck.length} "transaction within a transaction"`)
  if (errors.length || stuck.length) {
    fail(`${what}: ${errors.length} error records, ${stuck.length} stuck transactions in the log`,
      `first of them:\n  ${[...stuck, ...errors].slice(0, 10).join('\n  ')}`)
  }
}
try {
  await waitHealthy(base, proc, 30000)

  // What the writers need: a free zone, address sources asking the
  // loopback echoes, and the remote listener with a password.
  await must('POST', `${base}/api/v1/hub/claim`, { base_domain: FREE_BASE, prefix: 'soak' })
  const zoneName = `soak.${FREE_BASE}`
  const zone = (await must('GET', `${base}/api/v1/zones`)).zones.find((z) => z.name === zoneName)
  if (!zone) throw new Error(`zone ${zoneName} not listed after the claim`)
  const wanSource = async (name, url) =>
    must('POST', `${base}/api/v1/sources`, {
      type: 'wan-ip',
      name,
      enabled: true,
      config: {
        ipv4: { enabled: true, override: true, api_urls: [url] },
        ipv6: { enabled: false, override: false, api_urls: [] },
      },
    })
  const source = await wanSource('Home', echo.url)
  const slowSource = await wanSource('Slow', slowEcho.url)
  await must('POST', `${base}/api/v1/sources/${source.id}/sync`)
  await must('POST', `${base}/api/v1/sources/${slowSource.id}/sync`)
  // What the access clients send again and again.
  const accessState = { enabled: true, listen_addr: `127.0.0.1:${remotePort}`, protect_local: false }
  const access = await must('PUT', `${base}/api/v1/settings/web-access`, {
    ...accessState,
    new_password: password,
    clear_password: false,
  })
  if (access.active_listen_addr !== `127.0.0.1:${remotePort}`) {
    throw new Error(`remote listener not running: ${JSON.stringify(access)}`)
  }
  // A second free zone for the deletes clients, whose records are listed
  // after every delete.
  await must('POST', `${base}/api/v1/hub/claim`, { base_domain: FREE_BASE, prefix: 'soakdel' })
  const delZone = (await must('GET', `${base}/api/v1/zones`)).zones.find((z) => z.name === `soakdel.${FREE_BASE}`)
  if (!delZone) throw new Error(`zone soakdel.${FREE_BASE} not listed after the claim`)
  const unauth = await http(`${remote}/api/v1/health`)
  if (unauth.status !== 401) throw new Error(`remote API without login answered ${unauth.status}, not 401`)
  // The records the update clients update.
  const updated = []
  for (let i = 0; i < 4; i++) {
    const r = await must('POST', `${base}/api/v1/dns/records/ddns`, {
      source_id: source.id,
      zone_id: zone.id,
      record_name: `update-${i}`,
      record_type: 'A',
      ttl: 0,
      enabled: true,
    })
    updated.push(r.id)
  }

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
    churn: new Tally('churn'),
    sync: new Tally('sync'),
    update: new Tally('update'),
    settings: new Tally('settings'),
    access: new Tally('access'),
    pairs: new Tally('pairs'),
    deletes: new Tally('deletes'),
  }
  // What the pairs clients were last answered for, by item, and the rounds
  // whose read-back lost a value; what the deletes clients found left.
  const pairItems = new Map() // url: { want: {field: value}, lost: 0, rounds: 0, kind }
  const deleteFindings = { deleted: 0, left: [], cleanupErrors: [] }
  const createdRecords = []
  const createdProviders = []
  const items = new Items()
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
  // Every fourth write of a client is left after 1 to 20 ms.
  const leaveWrite = (c, i) => (i % 4 === 3 ? 1 + spread(c, i, 20) : undefined)

  // One churned item: made, then each change answered or left.
  async function churn(a, c, i, kind) {
    const isDDNS = kind === 'ddns'
    const label = `${isDDNS ? 'r' : 'p'}${c}-${i}`
    const made = tallies.churn.add(
      await exchange(
        a,
        isDDNS ? `${base}/api/v1/dns/records/ddns` : `${base}/api/v1/providers`,
        isDDNS
          ? {
              method: 'POST',
              keep: true,
              body: { source_id: source.id, zone_id: zone.id, record_name: label, record_type: 'A', ttl: 0, enabled: true },
            }
          : { method: 'POST', keep: true, body: { name: `churn-${label}`, type: 'cloudflare', api_token: 'soak-token', enabled: false } },
      ),
    )
    if (made.status !== 201) return
    const id = JSON.parse(made.body).id
    items.made(kind, id, isDDNS ? label : `churn-${label}`)
    const url = itemURL(base, { kind }, id)
    const steps = [
      { body: isDDNS ? { ttl: 60 + spread(c, i, 600) } : { enabled: false }, change: {} },
      {
        body: isDDNS ? { record_name: `${label}-x` } : { name: `churn-${label}-x` },
        change: { label: isDDNS ? `${label}-x` : `churn-${label}-x` },
      },
      { method: 'DELETE', change: { deleted: true } },
    ]
    for (const [n, step] of steps.entries()) {
      if (!going()) return
      const answer = tallies.churn.add(
        await exchange(a, url, {
          method: step.method ?? 'PATCH',
          body: step.body,
          hangUpMs: (i + n) % 3 === 2 ? 1 + spread(c, i + n, 20) : undefined,
        }),
      )
      if (answer.status === HUNG_UP || failed(answer)) {
        items.left(id)
        return
      }
      if (answer.status >= 200 && answer.status < 300) items.answered(id, step.change)
    }
  }

  let lastSettingsTimeout = null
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
        const r = tallies.ddns.add(
          await exchange(a, `${base}/api/v1/dns/records/ddns`, { method: 'POST', body, keep: true, hangUpMs: leaveWrite(c, i) }),
        )
        if (r.status === 201) createdRecords.push(JSON.parse(r.body).id)
      }
    },
    async provider(a, c) {
      for (let i = 0; going(); i++) {
        const body = { name: `soak-${c}-${i}`, type: 'cloudflare', api_token: 'soak-token', enabled: false }
        const r = tallies.provider.add(
          await exchange(a, `${base}/api/v1/providers`, { method: 'POST', body, keep: true, hangUpMs: leaveWrite(c, i) }),
        )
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
    async churn(a, c) {
      for (let i = 0; going(); i++) await churn(a, c, i, i % 2 === 0 ? 'ddns' : 'provider')
    },
    async sync(a, c) {
      for (let i = 0; going(); i++) {
        const hangUpMs = i % 2 === 0 ? 50 + spread(c, i, 550) : undefined
        tallies.sync.add(await exchange(a, `${base}/api/v1/sources/${slowSource.id}/sync`, { method: 'POST', hangUpMs }))
      }
    },
    async update(a, c) {
      for (let i = 0; going(); i++) {
        const hangUpMs = i % 3 === 0 ? 1 + spread(c, i, 600) : undefined
        const id = updated[(c + i) % updated.length]
        tallies.update.add(await exchange(a, `${base}/api/v1/dns/records/ddns/${id}/update`, { method: 'POST', hangUpMs }))
      }
    },
    async settings(a, c) {
      for (let i = 0; going(); i++) {
        const body = { request_timeout_seconds: 10 + (i % 100) }
        const r = tallies.settings.add(
          await exchange(a, `${base}/api/v1/settings`, { method: 'PATCH', body, hangUpMs: leaveWrite(c, i) }),
        )
        if (r.status === 200) lastSettingsTimeout = body.request_timeout_seconds
      }
    },
    async pairs(_, c) {
      // Two connections of its own, one for each change of a pair.
      const [one, two] = [agent(), agent()]
      const record = await must('POST', `${base}/api/v1/dns/records/ddns`, {
        source_id: source.id,
        zone_id: zone.id,
        record_name: `pair-${c}`,
        record_type: 'A',
        ttl: 0,
        enabled: true,
      })
      const src = await wanSource(`Pair ${c}`, echo.url)
      const items = [
        { url: `${base}/api/v1/dns/records/ddns/${record.id}`, kind: 'ddns', fields: (i) => [{ ttl: 60 + (i % 900) }, { enabled: i % 2 === 0 }] },
        { url: `${base}/api/v1/sources/${src.id}`, kind: 'source', fields: (i) => [{ name: `Pair ${c}-${i}` }, { enabled: i % 2 === 0 }] },
      ]
      for (const item of items) pairItems.set(item.url, { want: null, lost: 0, rounds: 0, kind: item.kind })
      for (let i = 0; going(); i++) {
        const item = items[i % items.length]
        const [a1, b1] = item.fields(i)
        const [x, y] = await Promise.all([
          exchange(one, item.url, { method: 'PATCH', body: a1 }),
          exchange(two, item.url, { method: 'PATCH', body: b1 }),
        ])
        tallies.pairs.add(x)
        tallies.pairs.add(y)
        const state = pairItems.get(item.url)
        if (x.status !== 200 || y.status !== 200) {
          state.want = null // not known what is stored
          continue
        }
        state.want = { ...a1, ...b1 }
        state.rounds++
        const read = tallies.pairs.add(await exchange(one, item.url, { keep: true }))
        if (read.status !== 200) continue
        const now = JSON.parse(read.body)
        if (Object.entries(state.want).some(([k, v]) => now[k] !== v)) {
          state.lost++
          if (state.lost <= 3) {
            console.log(`  pairs: ${item.kind} ${item.url} lost a change: want ${JSON.stringify(state.want)}, read ${read.body.slice(0, 300)}`)
          }
        }
      }
    },
    async deletes(_, c) {
      const [one, two] = [agent(), agent()]
      for (let i = 0; going(); i++) {
        const label = `del-${c}-${i}`
        const made = tallies.deletes.add(
          await exchange(one, `${base}/api/v1/dns/records/ddns`, {
            method: 'POST',
            keep: true,
            body: { source_id: source.id, zone_id: delZone.id, record_name: label, record_type: 'A', ttl: 0, enabled: true },
          }),
        )
        if (made.status !== 201) continue
        const record = JSON.parse(made.body)
        const [, gone] = await Promise.all([
          exchange(one, `${base}/api/v1/dns/records/ddns/${record.id}/update`, { method: 'POST' }).then((r) => tallies.deletes.add(r)),
          exchange(two, `${base}/api/v1/dns/records/ddns/${record.id}`, { method: 'DELETE', keep: true }).then((r) =>
            tallies.deletes.add(r),
          ),
        ])
        if (gone.status !== 200) continue
        deleteFindings.deleted++
        const said = JSON.parse(gone.body)
        const listed = tallies.deletes.add(await exchange(one, `${base}/api/v1/zones/${delZone.id}/managed-records`, { keep: true }))
        if (listed.status !== 200) continue
        const left = JSON.parse(listed.body).records.filter((r) => r.name.replace(/\.$/, '').toLowerCase() === record.record_name)
        if (left.length && !said.cleanup_error) deleteFindings.left.push(`${record.record_name}: ${JSON.stringify(left)}`)
        if (said.cleanup_error) deleteFindings.cleanupErrors.push(`${record.record_name}: ${said.cleanup_error}`)
      }
    },
    async access(a, c) {
      for (let i = 0; going(); i++) {
        const hangUpMs = i % 2 === 0 ? 1 + spread(c, i, 20) : undefined
        tallies.access.add(
          await exchange(a, `${base}/api/v1/settings/web-access`, { method: 'PUT', body: accessState, hangUpMs }),
        )
      }
    },
  }

  const clientsOf = (name) =>
    mix
      ? (mix[name] ?? 0)
      : name === 'update' || name === 'pairs' || name === 'deletes'
        ? Math.min(clients, 4)
        : name === 'settings'
          ? 1
          : clients
  const who = mix
    ? Object.entries(mix)
        .map(([kind, n]) => `${n} ${kind}`)
        .join(', ')
    : `${clients} clients of each kind (one of settings, four of update, pairs and deletes)`
  console.log(
    `program ${program}\n${who} for ${seconds} s; ` +
      `load average at the start ${load()}; program RSS ${rss(proc.child.pid)}`,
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
  for (const [name, run] of Object.entries(kinds)) {
    for (let c = 0; c < clientsOf(name); c++) runs.push(run(agent(), c))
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
  {
    let rounds = 0
    let lost = 0
    for (const state of pairItems.values()) {
      rounds += state.rounds
      lost += state.lost
    }
    console.log(`\npairs: ${rounds.toLocaleString('en')} rounds of two changes both answered, ${lost} read back without both`)
    if (lost) fail(`pairs: ${lost} rounds lost a change`)
    console.log(
      `deletes: ${deleteFindings.deleted.toLocaleString('en')} acknowledged deletes beside a run, ` +
        `${deleteFindings.left.length} left a record behind without saying so, ` +
        `${deleteFindings.cleanupErrors.length} reported a clean-up error`,
    )
    if (deleteFindings.left.length) {
      fail(`deletes: ${deleteFindings.left.length} deleted records still published`, `  ${deleteFindings.left.slice(0, 10).join('\n  ')}`)
    }
    if (deleteFindings.cleanupErrors.length) {
      fail(`deletes: ${deleteFindings.cleanupErrors.length} clean-up errors`, `  ${deleteFindings.cleanupErrors.slice(0, 10).join('\n  ')}`)
    }
  }
  for (const t of Object.values(tallies)) {
    const n = t.failureCount()
    if (n > 0) {
      const kinds = [...t.failures].map(([key, count]) => `${count} x ${key}`)
      fail(`${t.name}: ${n} failed requests`, `\n${t.name}: ${n} failed requests, by kind (the first 20 kinds):\n  ${kinds.join('\n  ')}`)
    }
  }

  // What the churn left, and the settings, as the program shows them
  // before it stops (a request left by its client may still have ended
  // after its client's next one).
  const before = new Map()
  if (!crash) {
    for (const [id, item] of items.all) before.set(id, await readItem(base, id, item))
  }
  const settingsBefore = crash ? null : (await must('GET', `${base}/api/v1/settings`)).request_timeout_seconds
  if (crash) {
    fail(
      `the program died after ${crash.after.toFixed(1)} s (exit ${crash.code}, signal ${crash.signal})`,
      `\nCRASH after ${crash.after.toFixed(1)} s: exit code ${crash.code}, signal ${crash.signal}\n` +
        `end of the program's output:\n${proc.output().slice(-6000)}`,
    )
  } else {
    stopping = true
    const how = await stopChild(proc)
    if (how.code !== 0) {
      fail(`the program's stop ended with exit ${how.code}, signal ${how.signal}`,
        `\nstop: exit ${how.code}, signal ${how.signal}\n${proc.output().slice(-6000)}`)
    }
  }
  checkLog('during the run', proc)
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
      fail(`missing after restart: ${missingRecords.length} records, ${missingProviders.length} providers`,
        `missing records (first 20): ${missingRecords.slice(0, 20).join(' ')}\n` +
          `missing providers (first 20): ${missingProviders.slice(0, 20).join(' ')}`)
    }
    if (ready.status !== 200) fail(`remote listener after restart answered ${ready.status}`)

    // The churned items: certain ones as their answers said, the others
    // as they were before the stop.
    let certain = 0
    let deletes = 0
    const wrong = []
    for (const [id, item] of items.all) {
      const now = await readItem(base, id, item)
      const want = item.certain ? (item.deleted ? 'gone' : item.label) : before.get(id)
      if (item.certain) certain++
      if (item.certain && item.deleted) deletes++
      if (now !== want && want !== undefined) wrong.push(`${item.kind} ${id}: ${now}, want ${want}`)
    }
    console.log(
      `churned: ${items.all.size.toLocaleString('en')} records and providers, ${certain.toLocaleString('en')} with every ` +
        `change answered (${deletes.toLocaleString('en')} acknowledged deletes); ${wrong.length} not as they should be`,
    )
    if (wrong.length) fail(`${wrong.length} churned items not as acknowledged`, `  ${wrong.slice(0, 20).join('\n  ')}`)
    const settingsAfter = (await must('GET', `${base}/api/v1/settings`)).request_timeout_seconds
    console.log(
      `settings: last acknowledged request time-out ${lastSettingsTimeout}, before the stop ${settingsBefore}, after ${settingsAfter}`,
    )
    // Each pair item as its last round of two answered changes left it.
    const pairsWrong = []
    for (const [url, state] of pairItems) {
      if (!state.want) continue
      const r = await http(url)
      if (r.status !== 200 || Object.entries(state.want).some(([k, v]) => r.json?.[k] !== v)) {
        pairsWrong.push(`${url}: ${r.status} ${r.text.slice(0, 200)}, want ${JSON.stringify(state.want)}`)
      }
    }
    console.log(`pairs after restart: ${pairsWrong.length} of ${pairItems.size} items not as last acknowledged`)
    if (pairsWrong.length) fail(`pairs: ${pairsWrong.length} items changed by the restart`, `  ${pairsWrong.join('\n  ')}`)
    if (settingsBefore !== null && settingsAfter !== settingsBefore) {
      fail(`settings after restart ${settingsAfter}, before ${settingsBefore}`)
    }
    const accessAfter = await must('GET', `${base}/api/v1/settings/web-access`)
    const accessWanted = { ...accessState, has_password: true, active_listen_addr: accessState.listen_addr }
    const accessSeen = Object.fromEntries(Object.keys(accessWanted).map((k) => [k, accessAfter[k]]))
    console.log(`web access after restart: ${JSON.stringify(accessSeen)}`)
    if (JSON.stringify(accessSeen) !== JSON.stringify(accessWanted)) {
      fail(`web access after restart ${JSON.stringify(accessSeen)}, want ${JSON.stringify(accessWanted)}`)
    }
  }

  // The audit phase, on a program of its own (the restarted one begins
  // with a run over every record, whose events fill the audit table):
  // churn with hang-ups until about 1,500 events may have been written,
  // then every create, rename and delete that happened must have its
  // event.
  {
    await stopChild(proc)
    {
      // Stopped in the middle of its first run over every record, whose
      // remaining actions end with the stop: told, not judged.
      const { errors, stuck } = logProblems(proc.output())
      console.log(
        `program log after the restart (stopped during its first run): ${errors.length} records at error level, ` +
          `${stuck.length} "transaction within a transaction"`,
      )
      if (stuck.length) fail(`after the restart: ${stuck.length} stuck transactions in the log`)
    }
    const auditWork = join(dir, 'work-audit')
    await mkdir(auditWork, { recursive: true })
    proc = startProgram(auditWork, env, port)
    await waitHealthy(base, proc, 30000)
    await must('POST', `${base}/api/v1/hub/claim`, { base_domain: FREE_BASE, prefix: 'soakaudit' })
    const auditZone = (await must('GET', `${base}/api/v1/zones`)).zones.find((z) => z.name === `soakaudit.${FREE_BASE}`)
    if (!auditZone) throw new Error('the audit phase\'s zone is not listed after the claim')
    const auditSource = await wanSource('Home', echo.url)
    const start = proc.output().length
    const auditItems = new Items()
    const phase = new Tally('audit phase')
    let budget = 1500
    const perClient = async (c) => {
      const ag = new Agent({ keepAlive: true, maxSockets: 1 })
      for (let i = 0; budget > 4; i++) {
        budget -= 4
        const kind = i % 2 === 0 ? 'ddns' : 'provider'
        const isDDNS = kind === 'ddns'
        const label = `a${isDDNS ? 'r' : 'p'}${c}-${i}`
        const made = phase.add(
          await exchange(
            ag,
            isDDNS ? `${base}/api/v1/dns/records/ddns` : `${base}/api/v1/providers`,
            isDDNS
              ? {
                  method: 'POST',
                  keep: true,
                  hangUpMs: i % 5 === 4 ? 1 + spread(c, i, 20) : undefined,
                  body: { source_id: auditSource.id, zone_id: auditZone.id, record_name: label, record_type: 'A', ttl: 0, enabled: true },
                }
              : {
                  method: 'POST',
                  keep: true,
                  hangUpMs: i % 5 === 4 ? 1 + spread(c, i, 20) : undefined,
                  body: { name: `audit-${label}`, type: 'cloudflare', api_token: 'soak-token', enabled: false },
                },
          ),
        )
        if (made.status !== 201) continue
        const id = JSON.parse(made.body).id
        auditItems.made(kind, id, label)
        const url = itemURL(base, { kind }, id)
        phase.add(
          await exchange(ag, url, {
            method: 'PATCH',
            body: isDDNS ? { record_name: `${label}-x` } : { name: `audit-${label}-x` },
            hangUpMs: i % 3 === 1 ? 1 + spread(c, i, 20) : undefined,
          }),
        )
        if (i % 4 === 0) continue // kept
        phase.add(await exchange(ag, url, { method: 'DELETE', hangUpMs: i % 3 === 2 ? 1 + spread(c, i, 20) : undefined }))
      }
      ag.destroy()
    }
    await Promise.all(Array.from({ length: Math.min(clients, 8) }, (_, c) => perClient(c)))
    // Let requests that clients left end on the server.
    await new Promise((r) => setTimeout(r, 2000))
    const events = (await must('GET', `${base}/api/v1/audit?limit=5000`)).events
    const byResource = new Map()
    for (const e of events) {
      const key = e.resource_id ?? ''
      if (!byResource.has(key)) byResource.set(key, [])
      byResource.get(key).push(e.action)
    }
    // Every made item (also those whose create was left: found by name).
    const providers = (await must('GET', `${base}/api/v1/providers`)).providers ?? []
    const records = (await must('GET', `${base}/api/v1/dns/records/ddns`)).records ?? []
    for (const p of providers) if (p.name.startsWith('audit-') && !auditItems.all.has(p.id)) auditItems.made('provider', p.id, p.name)
    for (const r of records) if (/^a[rp]\d+-\d+/.test(r.record_name) && !auditItems.all.has(r.id)) auditItems.made('ddns', r.id, r.record_name)
    const missing = []
    let renames = 0
    let deletes = 0
    for (const [id, item] of auditItems.all) {
      const now = await readItem(base, id, item)
      const renamed = now !== 'gone' && now.endsWith('-x')
      const deleted = now === 'gone'
      renames += renamed ? 1 : 0
      deletes += deleted ? 1 : 0
      const actions = byResource.get(id) ?? []
      if (item.kind === 'provider') {
        for (const [need, happened] of [
          ['provider.create', true],
          ['provider.update', renamed],
          ['provider.delete', deleted],
        ]) {
          if (happened && !actions.includes(need)) missing.push(`${need} ${id}`)
        }
      } else {
        // A DDNS record's changes are all "ddns_record.change"; a rename
        // that happened and was deleted after is not told apart here.
        const need = 1 + (renamed ? 1 : 0) + (deleted ? 1 : 0)
        const have = actions.filter((x) => x === 'ddns_record.change').length
        if (have < need) missing.push(`ddns_record.change ${id}: ${have} of ${need}`)
      }
    }
    console.log(
      `\naudit phase: ${phase.count().toLocaleString('en')} requests (${phase.byStatus.get(HUNG_UP) ?? 0} left by their clients), ` +
        `${auditItems.all.size} records and providers made, ${renames} renamed, ${deletes} deleted; ` +
        `${events.length} audit events; ${missing.length} changes without their event`,
    )
    // The table keeps the newest 2,000 events.
    if (events.length >= 2000) fail(`audit phase: ${events.length} events, too many to check`)
    if (phase.failureCount()) {
      fail(`audit phase: ${phase.failureCount()} failed requests`, `  ${[...phase.failures.keys()].join('\n  ')}`)
    }
    if (missing.length) fail(`${missing.length} changes without their audit event`, `  ${missing.slice(0, 20).join('\n  ')}`)
    const { errors, stuck } = logProblems(proc.output(), start)
    if (errors.length || stuck.length) {
      fail(`audit phase: ${errors.length} error records, ${stuck.length} stuck transactions in the log`,
        `  ${[...stuck, ...errors].slice(0, 10).join('\n  ')}`)
    }
  }
} catch (err) {
  fail(String(err?.stack ?? err))
  console.error(`${err?.stack ?? err}\nend of the program's output:\n${proc.output().slice(-6000)}`)
} finally {
  if (running(proc)) {
    const how = await stopChild(proc)
    if (ok && how.code !== 0) fail(`the final stop ended with exit ${how.code}, signal ${how.signal}`)
  }
  await stopChild(hub)
  await echo.close()
  await slowEcho.close()
  if (ok) await rm(dir, { recursive: true, force: true })
  else {
    const cores = (await readdir(work)).filter((f) => f.startsWith('core'))
    console.log(`\nwork folder kept: ${work}${cores.length ? ` (core files: ${cores.join(', ')})` : ''}`)
  }
}
console.log(
  ok
    ? '\nPASS: no crash, no failed answer to a client that stayed, every acknowledged write present and every acknowledged ' +
        'delete absent after a restart, every change with its audit event, no error in the log'
    : `\nFAIL: ${problems.join('; ')}`,
)
process.exit(ok ? 0 : 1)

// The program's resident memory under hostile headers and after bursts of
// list reads, through its real listeners. A fresh headless program in a
// new work folder (update checks off, hub address a closed loopback port,
// scheduler interval 1 h) with the remote listener turned on with a
// password on a second loopback port. The resident memory (VmRSS) is read
// from /proc every 10 ms while a phase runs.
//
//   headers  100 connections at once to the remote listener, each sending
//            GET /health/ready with 250,000 empty header fields ("a:", 1 MB,
//            inside the 1 MiB header limit), then 40 such requests on the
//            main listener: answers by status, RSS before, at its peak and
//            2 s after.
//   idle     400 keep-alive connections to the main listener, each sending
//            one GET /health/live with a header block just under 1 MiB
//            (16 fields of 64 KiB) and reading its answer, then staying
//            open without a request: RSS before, once all were answered,
//            and every 5 s for 20 s; the growth still held 20 s later per
//            connection.
//   burst    2,000 providers created (Cloudflare accounts without a domain,
//            so nothing leaves the machine), then 16 clients reading
//            GET /api/v1/providers 20 times each over keep-alive
//            connections: RSS before the reads, at their peak, and every
//            second for 15 s after them; read time p50 and p99.
//
// Usage: node bench/memory.mjs [phase...]   (headers and burst by default)
//   QUOREL_PROGRAM  the program (default build/release/cmd/tamrik/quorel)
//   LD_PRELOAD, MALLOC_ARENA_MAX, MALLOC_TRIM_THRESHOLD_, MALLOC_CONF and
//   MIMALLOC_* are passed on to the program when set, to compare
//   allocators on the same build.
// Exits 1 when a phase fails (a refused create, an answer other than the
// expected status, the program dying).
import { Agent, request as httpRequest } from 'node:http'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { connect } from 'node:net'
import { loadavg, tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { performance } from 'node:perf_hooks'
import { rssMiB } from './rss.mjs'

const root = resolve(import.meta.dirname, '..')
process.env.QUOREL_PROGRAM ??= join(root, 'build/release/cmd/tamrik/quorel')
const { freePort, homeEnv, running, startChild, stopChild, waitHealthy } = await import('../e2e/processes.mjs')
const { http } = await import('../e2e/system.mjs')

const program = process.env.QUOREL_PROGRAM
const phases = process.argv.slice(2)
if (phases.length === 0) phases.push('headers', 'burst')
const password = 'memory-access-password'
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const load = () => loadavg().map((v) => v.toFixed(1)).join(' ')
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]

const mib = (v) => `${v.toFixed(1)} MiB`

// Samples a process's RSS every 10 ms until stopped; gives the peak.
function sampler(pid) {
  let peak = rssMiB(pid)
  const timer = setInterval(() => {
    const v = rssMiB(pid)
    if (v > peak) peak = v
  }, 10)
  return {
    stop() {
      clearInterval(timer)
      return Math.max(peak, rssMiB(pid))
    },
  }
}

async function must(method, url, body) {
  const r = await http(url, { method, body })
  if (r.status < 200 || r.status > 299) throw new Error(`${method} ${url}: ${r.status} ${r.text}`)
  return r.json
}

// One raw request on a connection of its own: answers { status, socket }
// with the status of the first answer line, the socket left open when keep
// is set (a keep-alive connection after its answer), or { status: text }
// when the connection failed or closed without an answer.
function answerOn(port, data, { keep = false } = {}) {
  return new Promise((ok) => {
    const socket = connect(port, '127.0.0.1')
    let text = ''
    let done = false
    const settle = (v) => {
      if (!done) {
        done = true
        socket.setTimeout(0)
        if (!keep || typeof v !== 'number') socket.destroy()
        ok({ status: v, socket })
      }
    }
    socket.setTimeout(60000, () => settle('timeout'))
    socket.on('error', (err) => settle(`connection: ${err.code ?? err.message}`))
    socket.on('data', (d) => {
      text += d.toString('latin1')
      if (text.indexOf('\r\n') >= 0) settle(Number(text.slice(9, 12)))
    })
    socket.on('close', () => settle('closed without an answer'))
    socket.write(data)
  })
}

const rawStatus = async (port, data) => (await answerOn(port, data)).status

const byStatus = (answers) => {
  const counts = new Map()
  for (const a of answers) counts.set(a, (counts.get(a) ?? 0) + 1)
  return [...counts].map(([s, n]) => `${s}: ${n}`).join(', ')
}

async function headersPhase({ pid, port, remotePort }) {
  const fields = 250000
  const request = Buffer.from(`GET /health/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n${'a:\r\n'.repeat(fields)}\r\n`, 'latin1')
  const results = []
  for (const [name, target, connections] of [
    ['remote listener', remotePort, 100],
    ['main listener', port, 40],
  ]) {
    const before = rssMiB(pid)
    const s = sampler(pid)
    const t0 = performance.now()
    const answers = await Promise.all(Array.from({ length: connections }, () => rawStatus(target, request)))
    const elapsed = performance.now() - t0
    const peak = s.stop()
    await sleep(2000)
    const after = rssMiB(pid)
    console.log(
      `headers, ${name}: ${connections} connections x ${fields.toLocaleString('en')} empty fields ` +
        `(${(request.length / 1e6).toFixed(2)} MB each) in ${elapsed.toFixed(0)} ms; answers ${byStatus(answers)}; ` +
        `RSS before ${mib(before)}, peak ${mib(peak)}, 2 s after ${mib(after)}`,
    )
    results.push({ name, answers, peak })
  }
  return results.every((r) => r.answers.every((a) => a === 431))
}

async function idlePhase({ pid, port }) {
  const connections = 400
  const field = `X-Pad: ${'p'.repeat(64 * 1024 - 16)}\r\n`
  const head = 'GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n'
  const request = Buffer.from(`${head}${field.repeat(16)}\r\n`, 'latin1')
  if (request.length >= 1 << 20) throw new Error(`header block of ${request.length} bytes`)
  // Whatever the start left settles first.
  await sleep(15000)
  const before = rssMiB(pid)
  const s = sampler(pid)
  const t0 = performance.now()
  const answers = []
  for (let i = 0; i < connections; i += 25) {
    answers.push(...(await Promise.all(Array.from({ length: Math.min(25, connections - i) }, () => answerOn(port, request, { keep: true })))))
  }
  const elapsed = performance.now() - t0
  const peak = s.stop()
  const answered = rssMiB(pid)
  const series = []
  for (let i = 1; i <= 4; i++) {
    await sleep(5000)
    series.push(rssMiB(pid))
  }
  const after = series[series.length - 1]
  const open = answers.filter((a) => a.socket && !a.socket.destroyed).length
  console.log(
    `idle: ${connections} keep-alive connections x one header block of ${request.length.toLocaleString('en')} bytes in ` +
      `${elapsed.toFixed(0)} ms; answers ${byStatus(answers.map((a) => a.status))}; ${open} still open after 20 s`,
  )
  console.log(
    `idle: RSS before ${mib(before)}, peak ${mib(peak)}, all answered ${mib(answered)}, every 5 s after: ` +
      `${series.map((v) => v.toFixed(1)).join(' ')} MiB; held 20 s after ${mib(after - before)}, ` +
      `${(((after - before) * 1024) / connections).toFixed(1)} KiB per connection`,
  )
  for (const a of answers) a.socket?.destroy()
  return open === connections && answers.every((a) => a.status === 200)
}

// GET over agent, the body drained; answers { status, ms }.
function timedGet(agent, url) {
  const t0 = performance.now()
  return new Promise((ok) => {
    const req = httpRequest(url, { agent }, (res) => {
      res.resume()
      res.on('end', () => ok({ status: res.statusCode, ms: performance.now() - t0 }))
      res.on('error', (err) => ok({ status: `connection: ${err.code}`, ms: NaN }))
    })
    req.on('error', (err) => ok({ status: `connection: ${err.code}`, ms: NaN }))
    req.end()
  })
}

async function burstPhase({ pid, base }) {
  const providers = 2000
  const clients = 16
  const reads = 20
  const t0 = performance.now()
  const agent = new Agent({ keepAlive: true, maxSockets: 8 })
  for (let i = 0; i < providers; i += 8) {
    await Promise.all(
      Array.from({ length: Math.min(8, providers - i) }, (_, k) =>
        must('POST', `${base}/api/v1/providers`, {
          name: `memory-${i + k}`,
          type: 'cloudflare',
          api_token: 'memory-token',
          enabled: false,
        }),
      ),
    )
  }
  agent.destroy()
  console.log(`burst: ${providers.toLocaleString('en')} providers created in ${((performance.now() - t0) / 1000).toFixed(1)} s`)
  // Whatever the creates left settles first, as it would on a machine left alone.
  await sleep(15000)
  const before = rssMiB(pid)
  const s = sampler(pid)
  const answers = []
  const tr = performance.now()
  await Promise.all(
    Array.from({ length: clients }, async () => {
      const a = new Agent({ keepAlive: true, maxSockets: 1 })
      for (let i = 0; i < reads; i++) answers.push(await timedGet(a, `${base}/api/v1/providers`))
      a.destroy()
    }),
  )
  const readTime = performance.now() - tr
  const peak = s.stop()
  const afterSeries = []
  for (let i = 1; i <= 15; i++) {
    await sleep(1000)
    afterSeries.push(rssMiB(pid))
  }
  const after = afterSeries[afterSeries.length - 1]
  const sorted = answers.map((a) => a.ms).sort((x, y) => x - y)
  console.log(
    `burst: ${clients} clients x ${reads} reads of ${providers.toLocaleString('en')} providers in ${(readTime / 1000).toFixed(1)} s; ` +
      `answers ${byStatus(answers.map((a) => a.status))}; read p50 ${quantile(sorted, 0.5).toFixed(0)} ms, ` +
      `p99 ${quantile(sorted, 0.99).toFixed(0)} ms`,
  )
  console.log(
    `burst: RSS before the reads ${mib(before)}, peak ${mib(peak)}, 15 s after ${mib(after)} ` +
      `(growth kept ${mib(after - before)}); each second after: ${afterSeries.map((v) => v.toFixed(0)).join(' ')}`,
  )
  return answers.every((a) => a.status === 200)
}

const dir = await mkdtemp(join(tmpdir(), 'quorel-memory-'))
const work = join(dir, 'work')
const home = join(dir, 'home')
await mkdir(work, { recursive: true })
await mkdir(home, { recursive: true })
const port = await freePort()
const remotePort = await freePort()
const base = `http://127.0.0.1:${port}`
const env = {
  ...homeEnv(home, 'http://127.0.0.1:9'),
  TAMRIK_LISTEN_ADDR: `127.0.0.1:${port}`,
  TAMRIK_OPEN_BROWSER: 'false',
  TAMRIK_UPDATE_CHECK_ENABLED: 'false',
  TAMRIK_SCHEDULER_INTERVAL: '1h',
}
for (const [k, v] of Object.entries(process.env)) {
  if (['LD_PRELOAD', 'MALLOC_ARENA_MAX', 'MALLOC_TRIM_THRESHOLD_', 'MALLOC_CONF'].includes(k) || k.startsWith('MIMALLOC_')) {
    env[k] = v
  }
}

const proc = startChild(program, ['--headless', '--workdir', work], env, { cwd: work })
let ok = true
try {
  await waitHealthy(base, proc, 30000)
  const access = await must('PUT', `${base}/api/v1/settings/web-access`, {
    enabled: true,
    listen_addr: `127.0.0.1:${remotePort}`,
    protect_local: false,
    new_password: password,
    clear_password: false,
  })
  if (access.active_listen_addr !== `127.0.0.1:${remotePort}`) throw new Error(`remote listener not running: ${JSON.stringify(access)}`)
  await sleep(3000) // past the first heartbeat
  const pid = proc.child.pid
  const preload = Object.keys(env).filter((k) => k.startsWith('LD_') || k.startsWith('MALLOC') || k.startsWith('MIMALLOC'))
  console.log(
    `program ${program}${preload.length ? ` with ${preload.map((k) => `${k}=${env[k]}`).join(' ')}` : ''}; ` +
      `load average ${load()}; RSS at start ${mib(rssMiB(pid))}`,
  )
  for (const phase of phases) {
    const run = { headers: headersPhase, idle: idlePhase, burst: burstPhase }[phase]
    if (!run) throw new Error(`unknown phase ${phase} (headers, idle, burst)`)
    if (!(await run({ pid, port, remotePort, base }))) {
      ok = false
      console.log(`${phase}: FAILED (answers above)`)
    }
    if (!running(proc)) throw new Error(`the program died:\n${proc.output().slice(-4000)}`)
  }
  console.log(`load average at the end ${load()}`)
} catch (err) {
  ok = false
  console.error(String(err?.stack ?? err))
} finally {
  await stopChild(proc)
  await rm(dir, { recursive: true, force: true })
}
process.exit(ok ? 0 : 1)

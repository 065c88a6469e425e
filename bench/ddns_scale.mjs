// DDNS records at scale through the program's real interfaces: for each
// size, a fresh headless program with the fake hub (answering at once) and
// a loopback address echo; one free zone claimed from the hub, one
// public-address source, then the given number of enabled A records
// created one after another over the API, the record list read, the first
// apply, the list and the command line's list read again.
//
// Reports per size: create latency (p50 over all creates and over the last
// 100), GET /api/v1/dns/records/ddns (request to last byte as curl times
// it, median of 10 after one checked read, and the program's CPU time per
// answer),
// `quorel ddns list --json` (median of 3, process start included), and the
// first apply: wall time, the program's CPU time and the hub's CPU time
// (each process's user + system time from /proc, so the two are apart).
//
// Usage: node bench/ddns_scale.mjs [sizes...]
//   QUOREL_PROGRAM  the program (default build/release/cmd/tamrik/quorel)
//   QUOREL_FAKEHUB  the fake hub (default build/ci/internal/testing/fakehub/fakehub)
import { execFile } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { request as httpRequest } from 'node:http'
import { loadavg, tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { performance } from 'node:perf_hooks'

const root = resolve(import.meta.dirname, '..')
process.env.QUOREL_PROGRAM ??= join(root, 'build/release/cmd/tamrik/quorel')
process.env.QUOREL_FAKEHUB ??= join(root, 'build/ci/internal/testing/fakehub/fakehub')
const { freePort, homeEnv, startAddressEcho, startChild, startFakeHub, stopChild, waitHealthy } = await import(
  '../e2e/processes.mjs'
)
const { http, FREE_BASE } = await import('../e2e/system.mjs')

const program = process.env.QUOREL_PROGRAM
const sizes = process.argv.slice(2).map(Number)
if (sizes.length === 0) sizes.push(100, 1000, 3000)
const ticksPerSecond = 100 // CLK_TCK on Linux

// User + system CPU seconds of a process so far (all its threads).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
}
const ms = (v) => `${v.toFixed(1)} ms`

async function timed(fn) {
  const t0 = performance.now()
  const value = await fn()
  return { value, elapsed: performance.now() - t0 }
}

// The body of a GET that must answer 200, as text.
function rawGet(url) {
  return new Promise((ok, fail) => {
    const req = httpRequest(url, (res) => {
      const parts = []
      res.on('data', (d) => parts.push(d))
      res.on('error', fail)
      res.on('end', () => {
        if (res.statusCode !== 200) fail(new Error(`GET ${url}: ${res.statusCode}`))
        else ok(Buffer.concat(parts).toString('utf8'))
      })
    })
    req.on('error', fail)
    req.end()
  })
}

async function must(method, url, body, timeoutMs = 60000) {
  const r = await http(url, { method, body, timeoutMs })
  if (r.status < 200 || r.status > 299) throw new Error(`${method} ${url}: ${r.status} ${r.text}`)
  return r
}

async function measure(size) {
  const dir = await mkdtemp(join(tmpdir(), 'quorel-bench-'))
  const work = join(dir, 'work')
  const home = join(dir, 'home')
  await mkdir(work, { recursive: true })
  await mkdir(home, { recursive: true })
  const hub = await startFakeHub(['--max-records', String(size + 100)])
  const echo = await startAddressEcho('203.0.113.7')
  const port = await freePort()
  const base = `http://127.0.0.1:${port}`
  const env = homeEnv(home, hub.url)
  const proc = startChild(
    program,
    ['--headless', '--workdir', work],
    {
      ...env,
      TAMRIK_LISTEN_ADDR: `127.0.0.1:${port}`,
      TAMRIK_OPEN_BROWSER: 'false',
      TAMRIK_UPDATE_CHECK_ENABLED: 'false',
      TAMRIK_SCHEDULER_INTERVAL: '1h',
    },
    { cwd: work },
  )
  try {
    await waitHealthy(base, proc, 30000)
    await must('POST', `${base}/api/v1/hub/claim`, { base_domain: FREE_BASE, prefix: 'bench' })
    const zoneName = `bench.${FREE_BASE}`
    const zone = (await must('GET', `${base}/api/v1/zones`)).json.zones.find((z) => z.name === zoneName)
    const source = (
      await must('POST', `${base}/api/v1/sources`, {
        type: 'wan-ip',
        name: 'Home',
        enabled: true,
        config: {
          ipv4: { enabled: true, override: true, api_urls: [echo.url] },
          ipv6: { enabled: false, override: false, api_urls: [] },
        },
      })
    ).json
    await must('POST', `${base}/api/v1/sources/${source.id}/sync`)

    const creates = []
    for (let i = 0; i < size; i++) {
      const body = {
        source_id: source.id,
        zone_id: zone.id,
        record_name: `h${String(i).padStart(5, '0')}`,
        record_type: 'A',
        ttl: 0,
        enabled: true,
      }
      const { elapsed } = await timed(() => must('POST', `${base}/api/v1/dns/records/ddns`, body))
      creates.push(elapsed)
    }

    // From sending the request to the last byte of the answer, as curl
    // measures it (Node's client adds its own time for a 2 MB answer); the
    // answer is checked once before the timed reads.
    const listOnce = () =>
      new Promise((ok, fail) =>
        execFile(
          'curl',
          ['-s', '-o', '/dev/null', '-w', '%{http_code} %{time_total}', `${base}/api/v1/dns/records/ddns`],
          (err, stdout) => {
            const [code, seconds] = stdout.trim().split(' ')
            if (err || code !== '200') fail(err ?? new Error(`GET list: ${code}`))
            else ok(Number(seconds) * 1000)
          },
        ),
      )
    const listChecked = async () => {
      const records = JSON.parse(await rawGet(`${base}/api/v1/dns/records/ddns`)).records
      if (records.length !== size) throw new Error(`listed ${records.length} records`)
    }
    // The median answer time, and the program's CPU time per answer.
    const listMedian = async () => {
      await listChecked()
      const times = []
      const cpu0 = cpuSeconds(proc.child.pid)
      for (let i = 0; i < 10; i++) times.push(await listOnce())
      return { median: quantile(times, 0.5), cpu: ((cpuSeconds(proc.child.pid) - cpu0) / 10) * 1000 }
    }
    const listBefore = await listMedian()

    const programCPU0 = cpuSeconds(proc.child.pid)
    const hubCPU0 = cpuSeconds(hub.child.pid)
    const apply = await timed(() => must('POST', `${base}/api/v1/reconcile/apply`, {}, 30 * 60 * 1000))
    const programCPU = cpuSeconds(proc.child.pid) - programCPU0
    const hubCPU = cpuSeconds(hub.child.pid) - hubCPU0
    const result = apply.value.json
    if (result.created_count !== size || result.status !== 'succeeded') {
      throw new Error(`apply: ${apply.value.text}`)
    }
    const listAfter = await listMedian()

    const cliOnce = () =>
      timed(
        () =>
          new Promise((ok, fail) =>
            execFile(program, ['ddns', 'list', '--json'], { cwd: work, env, maxBuffer: 64 << 20 }, (err, stdout) =>
              err ? fail(err) : ok(stdout),
            ),
          ),
      )
    const cliTimes = []
    for (let i = 0; i < 3; i++) cliTimes.push((await cliOnce()).elapsed)

    return {
      size,
      createP50: quantile(creates, 0.5),
      createLastP50: quantile(creates.slice(-100), 0.5),
      createP99: quantile(creates, 0.99),
      listBefore,
      listAfter,
      cli: quantile(cliTimes, 0.5),
      applyWall: apply.elapsed,
      programCPU,
      hubCPU,
    }
  } catch (err) {
    console.error(proc.output().slice(-8000))
    throw err
  } finally {
    await stopChild(proc)
    await stopChild(hub)
    await echo.close()
    await rm(dir, { recursive: true, force: true })
  }
}

const load = () => loadavg().map((v) => v.toFixed(1)).join(' ')
console.log(`program ${program}, load average ${load()}`)
console.log(
  '| records | create p50 | create p50, last 100 | create p99 | GET list (before / after apply) | GET list, program CPU per answer | `ddns list --json` | first apply: wall | program CPU | hub CPU |',
)
console.log('|---|---|---|---|---|---|---|---|---|---|')
for (const size of sizes) {
  const r = await measure(size)
  console.log(
    `| ${r.size.toLocaleString('en')} | ${ms(r.createP50)} | ${ms(r.createLastP50)} | ${ms(r.createP99)} | ` +
      `${ms(r.listBefore.median)} / ${ms(r.listAfter.median)} | ${ms(r.listBefore.cpu)} / ${ms(r.listAfter.cpu)} | ` +
      `${ms(r.cli)} | ${(r.applyWall / 1000).toFixed(2)} s | ` +
      `${r.programCPU.toFixed(2)} s | ${r.hubCPU.toFixed(2)} s |`,
  )
}
console.log(`load average at the end ${load()}`)

// How long applies wait for one another: the real program (release build)
// with the fake hub behind a forwarding server that answers every listing
// of a zone's records late (a slow hub), one free zone with a few DDNS
// records, and N clients that each send POST /api/v1/reconcile/apply
// (without synchronisation) back to back for the given time, beside one
// client that asks for a preview now and then. Runs hold the engine one at
// a time, so every request waits for the runs before it; a lock served in
// order of arrival keeps the slowest wait near N runs, where one that
// wakes everyone lets some callers in again and again while others wait.
//
// Prints the time from sending to answer, per request: median, 90th
// percentile, the slowest and its ratio to the median, for the appliers
// and for the previews.
//
// Usage: node bench/engine_lock_fairness.mjs [seconds]
//   QUOREL_FAIRNESS_CLIENTS  appliers (default 12)
//   QUOREL_FAIRNESS_LIST_MS  how late the hub answers a listing (default 400)
//   QUOREL_PROGRAM           the program (default build/release/cmd/tamrik/quorel)
//   QUOREL_FAKEHUB           the fake hub (default build/ci/internal/testing/fakehub/fakehub)
import { loadavg } from 'node:os'
import { join, resolve } from 'node:path'
import { performance } from 'node:perf_hooks'

const root = resolve(import.meta.dirname, '..')
process.env.QUOREL_PROGRAM ??= join(root, 'build/release/cmd/tamrik/quorel')
process.env.QUOREL_FAKEHUB ??= join(root, 'build/ci/internal/testing/fakehub/fakehub')
const { FREE_BASE, withSystem } = await import('../e2e/system.mjs')

const seconds = Number(process.argv[2] ?? 60)
const clients = Number(process.env.QUOREL_FAIRNESS_CLIENTS ?? 12)
const listMs = Number(process.env.QUOREL_FAIRNESS_LIST_MS ?? 400)
if (!(seconds > 0) || !(clients > 0) || !(listMs >= 0)) {
  console.error('usage: node bench/engine_lock_fairness.mjs [seconds]')
  process.exit(2)
}

function summary(times) {
  const sorted = [...times].sort((a, b) => a - b)
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
  const median = at(0.5)
  const slowest = sorted[sorted.length - 1]
  return {
    requests: sorted.length,
    median_s: +(median / 1000).toFixed(2),
    p90_s: +(at(0.9) / 1000).toFixed(2),
    slowest_s: +(slowest / 1000).toFixed(2),
    slowest_to_median: +(slowest / median).toFixed(2),
  }
}

await withSystem({}, async (sys) => {
  const claim = await sys.api('POST', '/api/v1/hub/claim', { base_domain: FREE_BASE, prefix: 'fair' })
  const zoneID = claim.provider.created_zone.id
  const source = await sys.addressSource()
  for (let i = 0; i < 4; i++) {
    await sys.api('POST', '/api/v1/dns/records/ddns', {
      source_id: source.id,
      zone_id: zoneID,
      record_name: `r${i}.fair.${FREE_BASE}`,
      record_type: 'A',
      ttl: 0,
      enabled: true,
    })
  }
  const first = await sys.api('POST', '/api/v1/reconcile/apply', { sync_sources: true })
  if (first.error_count !== 0) throw new Error(`first apply: ${JSON.stringify(first)}`)
  sys.hub.delayEvery('GET', '/v1/records', listMs)

  const applies = []
  const previews = []
  const failures = []
  const end = performance.now() + seconds * 1000
  const timed = async (path, into) => {
    const began = performance.now()
    const r = await sys.request('POST', path, { body: path.endsWith('apply') ? { sync_sources: false } : {}, timeoutMs: 600000 })
    if (r.status !== 200) failures.push(`${path}: ${r.status} ${r.text.slice(0, 200)}`)
    into.push(performance.now() - began)
  }
  const workers = []
  for (let c = 0; c < clients; c++) {
    workers.push(
      (async () => {
        while (performance.now() < end) await timed('/api/v1/reconcile/apply', applies)
      })(),
    )
  }
  workers.push(
    (async () => {
      while (performance.now() < end) await timed('/api/v1/reconcile/preview', previews)
    })(),
  )
  await Promise.all(workers)
  const out = {
    seconds,
    clients,
    list_ms: listMs,
    load: loadavg().map((l) => +l.toFixed(1)),
    applies: summary(applies),
    previews: summary(previews),
    failures: failures.length,
  }
  console.log(JSON.stringify(out, null, 2))
  if (failures.length > 0) {
    console.error(failures.slice(0, 5).join('\n'))
    process.exitCode = 1
  }
})

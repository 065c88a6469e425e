// The console with many DDNS records: seeds 100, 1,000 and 3,000 records in
// one free zone through the API of the real program (fake hub on loopback),
// and measures in Chromium how long the DDNS screen takes until its table
// is painted, how long the add dialog takes to open, what one mouse press
// anywhere costs while the table is shown, and how long the overview takes
// until its record table is painted.
//
//   node bench/console_ddns.mjs [counts...] [--runs N]
//
// Uses the program and fake hub of QUOREL_PROGRAM / QUOREL_FAKEHUB (default:
// build/ci); a release build (cmake --preset release) gives figures closer
// to what users see. Each figure is the median of N runs (default 5), in
// milliseconds, measured inside the page: from the moment the route changes
// (or the button is clicked) to the first frame painted after the table's
// first rows (up to 200; or the dialog) are in the page, and to the frame
// after every row is; beside the painted figures, in parentheses, the part
// after the screen's last API answer (the page's own work).
import { System } from '../web/tests/browser/harness.mjs'
import { addDDNSRecords, claimFreeZone } from '../web/tests/browser/screenFixtures.mjs'

const args = process.argv.slice(2)
const runsAt = args.indexOf('--runs')
const runs = runsAt >= 0 ? Number(args[runsAt + 1]) : 5
const counts = args.filter((a, i) => /^\d+$/.test(a) && i !== runsAt + 1).map(Number)
const COUNTS = counts.length > 0 ? counts : [100, 1000, 3000]

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.floor(s.length / 2)]
}

// In the page: changes the route and answers the times until the first
// frame painted after `selector` matches `first` elements (the table is
// painted) and after it matches `all` (every row is in the page), and when
// the last API answer before the first of these arrived.
function timeRoute(page, route, selector, first, all = first) {
  return page.evaluate(
    ([r, sel, firstCount, allCount]) =>
      new Promise((resolve) => {
        const t0 = performance.now()
        performance.clearResourceTimings()
        const lastAnswer = (until) =>
          Math.max(
            0,
            ...performance
              .getEntriesByType('resource')
              .filter((e) => e.name.includes('/api/v1/') && e.startTime >= t0 && e.responseEnd <= until)
              .map((e) => e.responseEnd - t0),
          )
        const out = {}
        const painted = (name) =>
          requestAnimationFrame(() =>
            setTimeout(() => {
              out[name] = performance.now() - t0
              if (out.painted !== undefined && out.all !== undefined) resolve(out)
            }, 0),
          )
        const check = () => {
          const found = document.querySelectorAll(sel).length
          if (out.answered === undefined && found >= Math.max(1, firstCount)) {
            out.answered = lastAnswer(performance.now())
            painted('painted')
          }
          if (found >= Math.max(1, allCount)) {
            observer.disconnect()
            painted('all')
          }
        }
        const observer = new MutationObserver(check)
        observer.observe(document.body, { childList: true, subtree: true })
        location.hash = `#${r}`
      }),
    [route, selector, first, all],
  )
}

// In the page: clicks the add button and answers the time until the first
// frame after the dialog's form is in the page.
function timeDialog(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const t0 = performance.now()
        const observer = new MutationObserver(() => {
          if (!document.querySelector('#ddns-form')) return
          observer.disconnect()
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0))
        })
        observer.observe(document.body, { childList: true, subtree: true })
        document.querySelector('.ddns-page .header-actions .btn-primary').click()
      }),
  )
}

// In the page: the time one mouse press on the page's background takes to
// dispatch (every listener that hears it): the median of 21 presses, each
// timed on its own.
function timeMousePress(page) {
  return page.evaluate(() => {
    const times = []
    for (let i = 0; i < 21; i++) {
      const t0 = performance.now()
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
      document.body.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }))
      times.push(performance.now() - t0)
    }
    return times.sort((a, b) => a - b)[10]
  })
}

async function closeDialog(page) {
  await page.keyboard.press('Escape')
  await page.locator('#ddns-form').waitFor({ state: 'detached' })
}

const sys = new System({ hubArgs: ['--max-records', String(Math.max(...COUNTS) + 100)] })
const results = []
try {
  await sys.start()
  const zone = await claimFreeZone(sys, 'bench')
  const source = await sys.addressSource('203.0.113.50')
  let have = 0
  for (const n of COUNTS) {
    const t0 = Date.now()
    await addDDNSRecords(sys, zone, source, have, n)
    have = n
    console.error(`seeded ${n} records (${((Date.now() - t0) / 1000).toFixed(1)} s)`)
    const page = await sys.open('/audit', { lang: 'en' })
    await page.locator('.audit-page').waitFor()
    const table = []
    const dialog = []
    const press = []
    const overview = []
    const tableAfterAnswer = []
    const tableAll = []
    const overviewAfterAnswer = []
    const overviewAll = []
    for (let i = 0; i < runs; i++) {
      const shown = await timeRoute(page, '/ddns', '.ddns-row', Math.min(n, 200), n)
      table.push(shown.painted)
      tableAfterAnswer.push(shown.painted - shown.answered)
      tableAll.push(shown.all)
      await page.evaluate(() => new Promise((r) => requestIdleCallback(r, { timeout: 3000 })))
      press.push(await timeMousePress(page))
      dialog.push(await timeDialog(page))
      await closeDialog(page)
      await timeRoute(page, '/audit', '.audit-page', 0)
      const over = await timeRoute(page, '/', '.records-table tbody tr', Math.min(n, 200), n)
      overview.push(over.painted)
      overviewAfterAnswer.push(over.painted - over.answered)
      overviewAll.push(over.all)
      await timeRoute(page, '/audit', '.audit-page', 0)
    }
    const row = {
      records: n,
      ddnsTablePainted: median(table),
      ddnsAfterAnswer: median(tableAfterAnswer),
      ddnsAllRows: median(tableAll),
      addDialogOpen: median(dialog),
      mousePress: median(press),
      overviewTablePainted: median(overview),
      overviewAfterAnswer: median(overviewAfterAnswer),
      overviewAllRows: median(overviewAll),
    }
    results.push(row)
    console.error(JSON.stringify(row))
  }
  sys.check()
} finally {
  await sys.stop()
}

const ms = (v) => (v >= 100 ? v.toFixed(0) : v.toFixed(1))
console.log(
  '| records | DDNS table painted (after the lists answered) | every DDNS row in the page | add dialog open | one mouse press | overview table painted (after the lists answered) | every overview row in the page |',
)
console.log('|---|---|---|---|---|---|---|')
for (const r of results) {
  console.log(
    `| ${r.records.toLocaleString('en')} | ${ms(r.ddnsTablePainted)} ms (${ms(r.ddnsAfterAnswer)} ms) | ${ms(r.ddnsAllRows)} ms | ${ms(r.addDialogOpen)} ms | ${ms(r.mousePress)} ms | ${ms(r.overviewTablePainted)} ms (${ms(r.overviewAfterAnswer)} ms) | ${ms(r.overviewAllRows)} ms |`,
  )
}

// The sync-log screen on the real program: paging and filters over events
// made through the API, and the cloud-difference check against a free zone.
import { assert, assertEqual, withSystem } from './harness.mjs'
import {
  assertNoRawKeys,
  claimFreeZone,
  LANGS,
  providerRecords,
  waitFor,
  zoneWithPendingRecord,
} from './screenFixtures.mjs'

export const tests = [
  {
    name: 'paging, filters and the cloud difference applied',
    run: async () => {
      await withSystem({}, async (sys) => {
        const zone = await claimFreeZone(sys, 'auditjourney')
        const source = await sys.addressSource('203.0.113.9', 'Local Public IP')
        for (let i = 0; i < 22; i++) {
          await sys.api('PATCH', `/api/v1/sources/${source.id}`, { name: `Public IP ${i}` })
        }
        const all = await sys.api('GET', '/api/v1/audit?limit=1')
        assert(all.total > 20, `events: ${all.total}`)

        const page = await sys.open('/audit', { lang: 'en' })
        await page.waitForSelector('.audit-row')
        assertEqual(await page.locator('.screen-subtitle').innerText(), `${all.total} records total`, 'total')
        assertEqual(await page.locator('.audit-row').count(), 20, 'first page')
        await page.locator('.pager .btn').nth(1).click()
        await waitFor('page 2', async () => (await page.locator('.audit-row').count()) === all.total - 20)
        assertEqual(await page.locator('.pager .muted').innerText(), `Page 2 / ${Math.ceil(all.total / 20)}`, 'page info')

        // Filters return to page 1.
        await page.selectOption('select[aria-label="Filter by category"]', 'zone')
        await waitFor('zone events', async () => (await page.locator('.pager').count()) === 0)
        const zoneEvents = await sys.api('GET', '/api/v1/audit?resource=zone')
        assertEqual(await page.locator('.audit-row').count(), zoneEvents.events.length, 'zone rows')
        await page.getByRole('tab', { name: 'Failed' }).click()
        await page.waitForSelector('.audit-page .empty-state')

        // A record waiting to be created shows in the cloud difference.
        await sys.api('POST', `/api/v1/sources/${source.id}/sync`)
        await sys.api('POST', '/api/v1/dns/records/ddns', {
          source_id: source.id, zone_id: zone.id, record_name: 'diff', record_type: 'A', ttl: 0, enabled: true,
        })
        await page.click('.header-actions .btn:first-child')
        await page.waitForSelector('.modal-dialog .diff-table, .modal-dialog .diff-in-sync', { timeout: 30000 })
        const rows = await page.locator('.diff-table tbody tr').allInnerTexts()
        assert(rows.some((r) => r.includes('Create') && r.includes(`diff.${zone.name}`) && r.includes('203.0.113.9')), `diff rows: ${rows}`)
        await sys.screenshot('audit-diff-en')
        await page.click('.modal-footer .btn-primary')
        await page.waitForSelector('.modal-dialog', { state: 'detached', timeout: 30000 })
        await waitFor('the record at the hub', async () =>
          (await providerRecords(sys, zone.id)).some((r) => r.name === `diff.${zone.name}`),
        )

        for (const lang of LANGS) {
          await sys.open('/audit', { lang })
          await page.waitForSelector('.audit-row')
          await assertNoRawKeys(page, ['audit', 'common'])
          await sys.screenshot(`audit-${lang}`)
        }
      })
    },
  },
  {
    name: 'the cloud difference names each domain that could not be checked',
    run: () =>
      withSystem({}, async (sys) => {
        const zone = await zoneWithPendingRecord(sys, 'diffdown', 'pending')
        // No stored language: the screenshots follow the browser's languages.
        const page = await sys.open('/audit')
        await page.waitForSelector('.audit-row')
        const openDiff = async () => {
          await page.click('.header-actions .btn:first-child')
          await page.waitForSelector('.modal-dialog .diff-table, .modal-dialog .diff-in-sync, .modal-dialog .diff-zone-failure', { timeout: 30000 })
        }
        const closeDiff = async () => {
          await page.keyboard.press('Escape')
          await page.waitForSelector('.modal-dialog', { state: 'detached' })
        }

        // Beside a zone with a pending change, a zone whose planning failed
        // (added to the program's own answer): both are shown, and the
        // change can still be applied.
        await page.route('**/api/v1/reconcile/preview', async (route) => {
          const answer = await (await route.fetch()).json()
          answer.zones.push({
            zone_id: 'z-broken', zone_name: 'broken.example.test', plan: { actions: [], blocked: true },
            error: 'temporary error: provider unreachable',
          })
          await route.fulfill({ json: answer })
        })
        await openDiff()
        await page.locator('.diff-zone-failure', { hasText: 'broken.example.test' }).waitFor()
        assert((await page.locator('.diff-zone-failure').innerText()).includes('provider unreachable'), 'the error is named')
        assert((await page.locator('.diff-table tbody').innerText()).includes(`pending.${zone.name}`), 'the pending row')
        assertEqual(await page.locator('.diff-in-sync').count(), 0, 'no in-sync text beside a failure')
        assertEqual(await page.locator('.modal-footer .btn-primary').count(), 1, 'apply offered for the rows there are')
        for (const width of [1280, 390]) {
          await page.setViewportSize({ width, height: 800 })
          await sys.screenshotsInEveryLanguage(`audit-diff-failure-mixed-${width}`)
        }
        await page.setViewportSize({ width: 1280, height: 800 })
        await closeDiff()
        await page.unroute('**/api/v1/reconcile/preview')

        // The hub cannot be reached: the free zone cannot be planned, which
        // is a failure, not "no changes needed".
        await sys.stopHub()
        await openDiff()
        const failure = page.locator('.diff-zone-failure', { hasText: zone.name })
        await failure.waitFor()
        assert((await failure.innerText()).length > zone.name.length + 2, 'the error follows the name')
        assertEqual(await page.locator('.diff-in-sync').count(), 0, 'no in-sync text')
        assertEqual(await page.locator('.modal-footer .btn-primary').count(), 0, 'nothing to apply')
        await assertNoRawKeys(page, ['audit', 'common'])
        for (const width of [1280, 390]) {
          await page.setViewportSize({ width, height: 800 })
          await sys.screenshotsInEveryLanguage(`audit-diff-failure-${width}`)
        }
      }),
  },
  {
    name: 'the cloud difference shows names whole on a phone, and an apply that ends with errors is told in the toast',
    run: () =>
      withSystem({}, async (sys) => {
        const zone = await zoneWithPendingRecord(sys, 'home1', 'home')
        const name = `home.${zone.name}`
        // No stored language: the screenshots follow the browser's languages.
        const page = await sys.open('/audit')
        await page.waitForSelector('.audit-row')
        for (const width of [1280, 390]) {
          await page.setViewportSize({ width, height: 844 })
          await page.click('.header-actions .btn:first-child')
          const cell = page.locator('.diff-table tbody td:nth-child(2)', { hasText: name })
          await cell.waitFor({ timeout: 30000 })
          // Not cut, and narrow enough to be scrolled into view whole.
          const box = await cell.evaluate((el) => ({
            text: el.textContent,
            width: el.clientWidth,
            full: el.scrollWidth,
            shown: el.getBoundingClientRect().width,
            room: el.closest('.diff-scroll').clientWidth,
          }))
          assertEqual(box.text, name, 'the record')
          assert(box.full <= box.width + 1, `${width} px: "${name}" cut to ${box.width} of ${box.full} px`)
          assert(box.shown <= box.room, `${width} px: the record cell is wider than its box: ${JSON.stringify(box)}`)
          await sys.screenshotsInEveryLanguage(`audit-diff-names-${width}`)
          if (width === 1280) {
            await page.keyboard.press('Escape')
            await page.waitForSelector('.modal-dialog', { state: 'detached' })
          }
        }

        // The hub goes away between the preview and the apply: the run ends
        // "failed" with one error, which the toast tells as sync now would.
        await sys.stopHub()
        await page.click('.modal-footer .btn-primary')
        await page.waitForSelector('.modal-dialog', { state: 'detached', timeout: 30000 })
        const toast = page.locator('.toast-error .toast-text')
        await toast.waitFor()
        const text = await toast.innerText()
        assert(text.startsWith('Sync finished with 1 error(s): '), `toast: ${text}`)
        const edges = await page.locator('.toast').evaluate((el) => {
          const r = el.getBoundingClientRect()
          return { left: r.left, right: r.right, width: innerWidth }
        })
        assert(edges.left >= 0 && edges.right <= edges.width, `the toast within the phone's window: ${JSON.stringify(edges)}`)
        await sys.screenshotsInEveryLanguage('audit-diff-apply-errors-390')
      }),
  },
]

// The sync-log screen on the real program: paging and filters over events
// made through the API, and the cloud-difference check against a free zone.
import { assert, assertEqual, withSystem } from './harness.mjs'
import {
  assertNoRawKeys,
  claimFreeZone,
  LANGS,
  providerRecords,
  waitFor,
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
]

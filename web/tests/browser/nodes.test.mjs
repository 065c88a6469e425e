// The devices screen on the real program with a scripted local Tailscale
// client and a free zone of the fake hub (quota 2).
import { assert, assertEqual, withSystem } from './harness.mjs'
import { assertNoRawKeys, claimFreeZone, LANGS, providerRecords, tailnetStatus, waitFor } from './screenFixtures.mjs'

const nodeRow = (page, host) => page.locator('.node-row', { has: page.locator('.device-name', { hasText: host }) })

export const tests = [
  {
    name: 'a network is added, devices page and search, a device is published and removed, bulk respects the quota',
    run: async () => {
      await withSystem(
        { hubArgs: ['--max-records', '2'], tailscaleStatus: tailnetStatus(24) },
        async (sys) => {
          const zone = await claimFreeZone(sys, 'nodesjourney')
          const page = await sys.open('/nodes', { lang: 'en' })
          await page.waitForSelector('.nodes-page .empty-state')
          await sys.screenshot('nodes-empty-en')

          // Connect through the local client.
          await page.click('.empty-state .btn-primary')
          await page.waitForSelector('#network-form .banner-success')
          await sys.screenshot('nodes-network-dialog-en')
          await page.click('.modal-footer .btn-primary')
          await page.waitForSelector('#network-form', { state: 'detached', timeout: 45000 })
          await page.waitForSelector('.node-row')
          const { total } = await sys.api('GET', '/api/v1/nodes?limit=1')
          assert(total > 20 && total <= 40, `devices: ${total}`)
          assertEqual(await page.locator('.screen-subtitle').innerText(), `${total} devices`, 'device count')
          assertEqual(await page.locator('.node-row').count(), 20, 'first page')
          assertEqual(await page.locator('.pager .muted').innerText(), 'Page 1 / 2', 'page info')
          await page.locator('.pager .btn').nth(1).click()
          await waitFor('page 2', async () => (await page.locator('.node-row').count()) === total - 20)
          assert(await page.locator('.pager .btn').nth(1).isDisabled(), 'next disabled on the last page')

          await page.fill('.search-input', 'laptop')
          await waitFor('search result', async () => (await page.locator('.node-row').count()) === 1)

          // Publish the device in the single zone and find it at the hub.
          const fqdn = `laptop.${zone.name}`
          await nodeRow(page, 'laptop').locator('.toggle').click()
          await nodeRow(page, 'laptop').locator('.chip').waitFor()
          assertEqual(await nodeRow(page, 'laptop').locator('.chip .copyable').getAttribute('title'), fqdn, 'chip')
          await waitFor('the record at the hub', async () =>
            (await providerRecords(sys, zone.id)).some((r) => r.name === fqdn && r.value === '100.64.0.1'),
          )

          // Switching it off deletes the publication and the record.
          await nodeRow(page, 'laptop').locator('.toggle').click()
          await nodeRow(page, 'laptop').locator('.chip').waitFor({ state: 'detached' })
          const pubs = await sys.api('GET', '/api/v1/dns/records/nodes')
          assertEqual(pubs.records.length, 0, 'publication deleted')
          await waitFor('the record gone at the hub', async () =>
            !(await providerRecords(sys, zone.id)).some((r) => r.name === fqdn),
          )

          // An invalid custom host is refused.
          await nodeRow(page, 'laptop').locator('.icon-button').click()
          await page.waitForSelector('#binding-form')
          await page.locator('#binding-form .toggle').first().click()
          await page.locator('#binding-form .host-input').first().fill('-bad')
          await page.click('.modal-footer .btn-primary')
          const refusal = await page.locator('#binding-form .form-error').innerText()
          assert(refusal.startsWith('Invalid host record format'), `refusal: ${refusal}`)
          await sys.screenshot('nodes-binding-en')
          await page.keyboard.press('Escape')
          await page.waitForSelector('#binding-form', { state: 'detached' })

          // Three disabled publications; enabling all meets the quota of 2.
          await page.fill('.search-input', '')
          await waitFor('all devices again', async () => (await page.locator('.node-row').count()) === 20)
          const nodes = await sys.api('GET', '/api/v1/nodes?limit=3')
          for (const n of nodes.nodes) {
            await sys.api('POST', '/api/v1/dns/records/nodes', {
              node_id: n.id, zone_id: zone.id, mode: 'automatic', record_name: '', record_type: 'A', ttl: 0, enabled: false,
            })
          }
          await page.evaluate(() => window.dispatchEvent(new Event('tamrik:synced')))
          await page.click('.toolbar .btn-sm')
          await page.waitForSelector('.batch-summary')
          await page.locator('.batch-summary .btn').first().click()
          await page.waitForSelector('.modal-body .form-error', { timeout: 45000 })
          const skipped = await page.locator('.modal-body .form-error').innerText()
          assertEqual(skipped, 'Batch enable completed; 1 item(s) skipped due to free domain quota limit', 'skip line')
          await sys.screenshot('nodes-batch-en')
          const after = await sys.api('GET', '/api/v1/dns/records/nodes')
          assertEqual(after.records.filter((p) => p.enabled).length, 2, 'two enabled')
          await page.click('.modal-footer .btn-primary')

          for (const lang of LANGS) {
            await sys.open('/nodes', { lang })
            await page.waitForSelector('.node-row')
            await assertNoRawKeys(page, ['nodes', 'common'])
            await sys.screenshot(`nodes-${lang}`)
          }
        },
      )
    },
  },
]

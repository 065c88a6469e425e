// The DDNS records screen on the real program with a free zone of the fake
// hub and the public address from a loopback echo server.
import { assert, assertEqual, withSystem } from './harness.mjs'
import {
  assertNoRawKeys,
  claimFreeZone,
  LANGS,
  providerRecords,
  waitFor,
} from './screenFixtures.mjs'

const ADDRESS = '203.0.113.7'

async function addRecord(sys, page, host) {
  await page.click('.header-actions .btn-primary')
  await page.waitForSelector('#ddns-form')
  await page.fill('#ddns-host', host)
  await sys.screenshot(`ddns-dialog-${host === '@' ? 'root' : host}-en`)
  await page.click('.modal-footer .btn-primary')
  await waitFor(`record ${host} saved`, async () => {
    if ((await page.locator('#ddns-form').count()) === 0) return true
    const refusal = page.locator('#ddns-form .form-error')
    if ((await refusal.count()) > 0 && !(await page.locator('.modal-footer .btn-primary').isDisabled())) {
      throw new Error(`record ${host} refused: ${await refusal.first().innerText()}`)
    }
    return false
  }, 45000)
}

const row = (page, name) => page.locator('.ddns-row', { has: page.locator(`.copyable[title="${name}"]`) })

export const tests = [
  {
    name: 'records for the zone base and a label are pushed, switched off and deleted',
    run: async () => {
      await withSystem({}, async (sys) => {
        const zone = await claimFreeZone(sys, 'journey')
        await sys.addressSource(ADDRESS, 'Local Public IP')
        const page = await sys.open('/ddns', { lang: 'en' })
        await page.waitForSelector('.ddns-page .empty-state')

        await addRecord(sys, page, '@')
        await row(page, zone.name).waitFor()
        await waitFor('the zone base at the hub', async () =>
          (await providerRecords(sys, zone.id)).some((r) => r.name === zone.name && r.value === ADDRESS),
        )

        await addRecord(sys, page, 'home')
        const home = `home.${zone.name}`
        await row(page, home).waitFor()
        await waitFor('the label at the hub', async () =>
          (await providerRecords(sys, zone.id)).some((r) => r.name === home),
        )
        assertEqual(await row(page, home).locator('.mono.cell-ellipsis').innerText(), ADDRESS, 'current address')
        for (const lang of LANGS) {
          await sys.open('/ddns', { lang })
          await row(page, home).waitFor()
          await assertNoRawKeys(page, ['ddns', 'common'])
          await sys.screenshot(`ddns-${lang}`)
        }
        await sys.open('/ddns', { lang: 'en' })
        await row(page, home).waitFor()

        // Switching off sends enabled:false alone and no update request.
        const sent = []
        page.on('request', (r) => {
          if (r.url().includes('/api/v1/dns/records/ddns/')) sent.push([r.method(), r.url(), r.postData()])
        })
        await row(page, home).locator('.toggle').click()
        await waitFor('the switch off', async () => (await row(page, home).locator('.toggle').getAttribute('aria-checked')) === 'false')
        assertEqual(sent.length, 1, `one request: ${JSON.stringify(sent)}`)
        assertEqual(sent[0][0], 'PATCH', 'method')
        assertEqual(JSON.parse(sent[0][2]), { enabled: false }, 'body')

        // Deleting through the confirmation removes the record at the hub.
        await row(page, zone.name).locator('.row-menu-trigger').click()
        await page.locator('.row-menu-item.danger').click()
        await page.waitForSelector('[role=alertdialog]')
        await sys.screenshot('ddns-delete-en')
        await page.click('[role=alertdialog] .confirm-button')
        await row(page, zone.name).waitFor({ state: 'detached', timeout: 45000 })
        await waitFor('the zone base gone at the hub', async () =>
          !(await providerRecords(sys, zone.id)).some((r) => r.name === zone.name),
        )
        assert((await page.locator('.ddns-row').count()) === 1, 'one row left')
      })
    },
  },
]

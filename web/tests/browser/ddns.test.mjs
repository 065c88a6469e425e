// The DDNS records screen on the real program with a free zone of the fake
// hub and the public address from a loopback echo server.
import { assert, assertEqual, withSystem } from './harness.mjs'
import {
  addDDNSRecords,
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
  {
    name: 'the row menus of a long table share one page listener per event and close as before',
    run: async () => {
      await withSystem({ hubArgs: ['--max-records', '200'] }, async (sys) => {
        const zone = await claimFreeZone(sys, 'menus')
        const source = await sys.addressSource(ADDRESS, 'Local Public IP')
        const ROWS = 150
        await addDDNSRecords(sys, zone, source, 0, ROWS, (n) => n % 2 === 0)
        const page = await sys.open('/ddns', { lang: 'en' })
        await waitFor('every row', async () => (await page.locator('.ddns-row').count()) === ROWS)

        // The page's listeners of the events that close a menu, by target.
        const cdp = await sys.context.newCDPSession(page)
        const listeners = async () => {
          const out = {}
          for (const target of ['window', 'document']) {
            const { result } = await cdp.send('Runtime.evaluate', { expression: target })
            const { listeners: all } = await cdp.send('DOMDebugger.getEventListeners', { objectId: result.objectId })
            for (const l of all) {
              if (['mousedown', 'keydown', 'resize', 'scroll'].includes(l.type)) out[`${target} ${l.type}`] = (out[`${target} ${l.type}`] ?? 0) + 1
            }
          }
          return out
        }
        const closed = await listeners()
        const total = (counts) => Object.values(counts).reduce((a, b) => a + b, 0)
        assert(total(closed) < 10, `listeners with every menu closed: ${JSON.stringify(closed)}`)

        // Two rows in the middle of the window, the second four rows above
        // the first (the first's menu opens below its trigger).
        const menu = page.locator('.row-menu-popover')
        const items = async () => (await menu.locator('.row-menu-item').allInnerTexts()).map((s) => s.trim())
        const itemsOf = async (r) =>
          (await r.locator('.toggle').getAttribute('aria-checked')) === 'true'
            ? ['Update Now', 'Edit Record', 'Delete Record']
            : ['Edit Record', 'Delete Record']
        const first = page.locator('.ddns-row').nth(40)
        const second = page.locator('.ddns-row').nth(36)
        const trigger = first.locator('.row-menu-trigger')
        await trigger.evaluate((el) => el.scrollIntoView({ block: 'center' }))
        await trigger.click()
        await menu.waitFor()
        const open = await listeners()
        assertEqual(total(open), total(closed) + 4, `one more listener per event: ${JSON.stringify(closed)} -> ${JSON.stringify(open)}`)
        assertEqual(await items(), await itemsOf(first), 'items')

        // A press outside closes it, and so does Escape (focus back on the
        // trigger); a press on another row's trigger opens that one instead.
        await page.mouse.click(5, 5)
        await menu.waitFor({ state: 'detached' })
        assertEqual(await listeners(), closed, 'listeners after a press outside')
        await trigger.click()
        await menu.waitFor()
        await page.keyboard.press('Escape')
        await menu.waitFor({ state: 'detached' })
        assert(await trigger.evaluate((el) => el === document.activeElement), 'focus back on the trigger')
        assertEqual(await listeners(), closed, 'listeners after Escape')
        await trigger.click()
        await menu.waitFor()
        const other = second.locator('.row-menu-trigger')
        await other.click()
        await waitFor('one menu, the other row\'s', async () =>
          (await menu.count()) === 1 && (await trigger.getAttribute('aria-expanded')) === 'false' && (await other.getAttribute('aria-expanded')) === 'true',
        )
        assertEqual(await items(), await itemsOf(second), 'items of the other row')
        assertEqual(total(await listeners()), total(closed) + 4, 'still one listener per event')
        await page.keyboard.press('Escape')
        await menu.waitFor({ state: 'detached' })
      })
    },
  },
]

// Every placeholder fits its field, in the three languages, in a wide
// window and in a phone-sized one: each screen and dialog that has
// placeholders is opened and every visible field measured.
import { assert, withSystem } from './harness.mjs'
import { claimFreeZone, LANGS, tailnetStatus } from './screenFixtures.mjs'

const WIDTHS = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
]

// The visible text fields whose placeholder is wider than their room.
function overflowing(page) {
  return page.evaluate(() => {
    const ctx = document.createElement('canvas').getContext('2d')
    const out = []
    for (const el of document.querySelectorAll('input[placeholder]')) {
      if (!el.placeholder || el.getClientRects().length === 0) continue
      const cs = getComputedStyle(el)
      if (cs.visibility === 'hidden') continue
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`
      const need = ctx.measureText(el.placeholder).width
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)
      if (need > room + 0.5) {
        out.push(`#${el.id || el.className}: "${el.placeholder}" needs ${need.toFixed(0)} px, has ${room.toFixed(0)} px`)
      }
    }
    return out
  })
}

// Measures the page as it stands in every language and width (the page
// must be open without a stored language, so that it follows the
// browser's); collects what does not fit.
async function measure(sys, what, found) {
  const { page } = sys
  const setLanguages = (langs) =>
    page.evaluate((l) => {
      Object.defineProperty(navigator, 'languages', { value: l, configurable: true })
      Object.defineProperty(navigator, 'language', { value: l[0], configurable: true })
      window.dispatchEvent(new Event('languagechange'))
    }, langs)
  for (const lang of LANGS) {
    await setLanguages([lang])
    await page.waitForFunction((l) => document.documentElement.lang === l, lang)
    for (const size of WIDTHS) {
      await page.setViewportSize(size)
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))))
      for (const line of await overflowing(page)) found.push(`${what}, ${lang}, ${size.width} px: ${line}`)
    }
  }
  await setLanguages(['en-US'])
  await page.waitForFunction(() => document.documentElement.lang === 'en')
  await page.setViewportSize(WIDTHS[0])
}

// Measures each further tab of a tab list (the first is measured already).
async function measureTabs(sys, tabs, what, found) {
  for (const n of [1, 2]) {
    await tabs.nth(n).click()
    await measure(sys, `${what}, tab ${n + 1}`, found)
  }
}

const closeDialog = async (page) => {
  await page.keyboard.press('Escape')
  await page.locator('.modal-backdrop').first().waitFor({ state: 'detached' })
}

function assertAllFit(found) {
  assert(found.length === 0, `placeholders cut off:\n${found.join('\n')}`)
}

export const tests = [
  {
    name: 'DDNS, domains, settings and sign-in fields fit their placeholders',
    run: () =>
      withSystem({}, async (sys) => {
        const found = []
        const zone = await claimFreeZone(sys, 'a-rather-long-placeholder-check')
        await sys.addressSource('203.0.113.30')

        let page = await sys.open('/ddns')
        await page.click('.header-actions .btn-primary')
        await page.waitForSelector('#ddns-host')
        await measure(sys, 'DDNS record dialog', found)

        page = await sys.open('/zones')
        await page.locator(`[data-zone="${zone.name}"]`).waitFor()
        await page.click('.header-actions .btn-primary')
        await page.waitForSelector('#zone-root')
        await measure(sys, 'add-domain dialog', found)
        await closeDialog(page)
        await page.locator(`[data-zone="${zone.name}"] .bind-button`).click()
        await page.waitForSelector('#bind-prefix')
        await measure(sys, 'bind-nodes dialog', found)
        await closeDialog(page)
        await page.locator('.header-actions .btn').first().click()
        await page.waitForSelector('#free-prefix')
        await measure(sys, 'free subdomain dialog', found)
        await closeDialog(page)

        // A provider with an ID and a secret, shown by the browser only.
        await page.route(/\/api\/v1\/providers$/, async (route) => {
          const answer = await (await route.fetch()).json()
          answer.providers.push({ id: 'pfake', name: 'Office', type: 'alidns', enabled: true })
          await route.fulfill({ json: answer })
        })
        page = await sys.open('/zones')
        await page.locator('.toolbar [role=tab]').nth(1).click()
        await page.locator('[data-provider="Office"] .row-menu-trigger').click()
        await page.locator('.row-menu-item').first().click()
        await page.waitForSelector('#provider-secret')
        await measure(sys, 'edit-credentials dialog', found)
        await closeDialog(page)
        await page.unroute(/\/api\/v1\/providers$/)

        page = await sys.open('/settings')
        await page.waitForSelector('#remote-access-pw')
        await page.getByRole('tab', { name: 'Custom Proxy' }).click()
        await page.waitForSelector('.custom-proxy input')
        await measure(sys, 'settings', found)

        await sys.api('PUT', '/api/v1/settings/web-access', {
          enabled: false, listen_addr: '0.0.0.0:18080', protect_local: true, new_password: 'placeholder-check',
        })
        sys.allowConsoleError(/status of 401/)
        page = await sys.open('/')
        await page.waitForSelector('#zorv-login-pw')
        await measure(sys, 'sign-in card', found)
        assertAllFit(found)
      }),
  },
  {
    name: 'devices and wizard fields fit their placeholders',
    run: () =>
      withSystem({ tailscaleStatus: tailnetStatus(3) }, async (sys) => {
        const found = []
        await claimFreeZone(sys, 'a-rather-long-placeholder-check')
        await sys.addressSource('203.0.113.31')

        let page = await sys.open('/nodes')
        await page.click('.empty-state .btn-primary')
        await page.waitForSelector('#network-form')
        await measure(sys, 'network dialog, local client', found)
        await measureTabs(sys, page.locator('#network-form [role=tab]'), 'network dialog', found)
        await page.locator('#network-form [role=tab]').first().click()
        await page.click('.modal-footer .btn-primary')
        await page.waitForSelector('.search-input', { timeout: 45000 })
        await measure(sys, 'devices screen', found)

        page = await sys.open('/wizard/tailscale-nodes')
        await page.locator('.new-source').click()
        await page.waitForSelector('#wz-name')
        await measureTabs(sys, page.locator('.step [role=tab]'), 'wizard source', found)

        page = await sys.open('/wizard/ddns')
        await page.waitForSelector('.new-source')
        await page.locator('.new-source').click()
        await page.waitForSelector('#wz-name')
        await page.locator('.family').first().locator('input[type=checkbox]').nth(1).check()
        await measure(sys, 'wizard, new address source', found)
        await page.locator('.btn-link', { hasText: /./ }).first().click()
        await page.click('.wz-next')
        await page.locator('.pill.active', { hasText: '2.' }).waitFor({ timeout: 45000 })
        await measureTabs(sys, page.locator('.step [role=tab]'), 'wizard domain', found)
        await page.locator('.step [role=tab]').first().click()
        await page.click('.wz-next')
        await page.waitForSelector('#wz-host', { timeout: 45000 })
        await measure(sys, 'wizard record', found)
        assertAllFit(found)
      }),
  },
]

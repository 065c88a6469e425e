// A phone-sized window (390 x 844, remote web access from a phone): the
// page keeps its minimum width and scrolls sideways, so that every control
// can be reached the way a user reaches it (wheel or swipe) and clicked.
import { assert, withSystem } from './harness.mjs'
import { claimFreeZone } from './screenFixtures.mjs'

const PHONE = { width: 390, height: 844 }

// Marks the right-most enabled, visible control inside scope (ties: the
// narrower one, then the lower one, so that a switch at the end of a row
// wins over a full-width button) and answers how many there are.
async function markRightmost(page, scope) {
  return page.evaluate((scopeSelector) => {
    for (const el of document.querySelectorAll('[data-rightmost]')) el.removeAttribute('data-rightmost')
    const controls = [...document.querySelectorAll(scopeSelector)].flatMap((s) => [
      ...s.querySelectorAll('button, a[href], input, select, textarea, [role=switch]'),
    ])
    let best = null
    let bestRect = null
    for (const el of controls) {
      if (el.disabled || el.getClientRects().length === 0) continue
      const r = el.getBoundingClientRect()
      if (r.width === 0 || r.height === 0) continue
      const pageRight = r.right + window.scrollX
      const bestRight = bestRect ? bestRect.right + window.scrollX : -Infinity
      const tie = Math.abs(pageRight - bestRight) <= 0.5
      if (
        pageRight > bestRight + 0.5 ||
        (tie && r.width < bestRect.width - 0.5) ||
        (tie && Math.abs(r.width - bestRect.width) <= 0.5 && r.bottom > bestRect.bottom)
      ) {
        best = el
        bestRect = r
      }
    }
    if (best) best.setAttribute('data-rightmost', '')
    return controls.length
  }, scope)
}

// Scrolls with the mouse wheel, as a user would, until the marked control
// is inside the window; then checks that a click at its centre lands on it.
async function reachAndClick(page) {
  const control = page.locator('[data-rightmost]')
  const box = () => control.evaluate((el) => {
    const r = el.getBoundingClientRect()
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: innerWidth, height: innerHeight }
  })
  await page.mouse.move(PHONE.width / 2, PHONE.height / 2)
  for (let i = 0; i < 40; i++) {
    const b = await box()
    const dx = b.right > b.width ? Math.min(200, b.right - b.width + 4) : b.left < 0 ? Math.max(-200, b.left - 4) : 0
    const dy = b.bottom > b.height ? Math.min(300, b.bottom - b.height + 4) : b.top < 0 ? Math.max(-300, b.top - 4) : 0
    if (dx === 0 && dy === 0) break
    await page.mouse.wheel(dx, dy)
    await page.waitForTimeout(50)
  }
  const b = await box()
  const what = await control.evaluate((el) => el.outerHTML.slice(0, 160))
  assert(b.left >= 0 && b.right <= b.width && b.top >= 0 && b.bottom <= b.height,
    `control out of reach at 390 px: ${JSON.stringify(b)} ${what}`)
  const x = (b.left + b.right) / 2
  const y = (b.top + b.bottom) / 2
  const hit = await control.evaluate((el, [px, py]) => {
    const at = document.elementFromPoint(px, py)
    return at === el || el.contains(at)
  }, [x, y])
  assert(hit, `something covers the control at 390 px: ${what}`)
  await control.evaluate((el) => el.addEventListener('click', () => (window.__clicked = true), { once: true }))
  await page.evaluate(() => (window.__clicked = false))
  await page.mouse.click(x, y)
  assert(await page.evaluate(() => window.__clicked), `the click did not reach the control: ${what}`)
}

export const tests = [
  {
    name: 'at 390 px the right-most controls of the DDNS, domains and settings screens are reached and clicked',
    run: () =>
      withSystem({}, async (sys) => {
        const zone = await claimFreeZone(sys, 'phone')
        const source = await sys.addressSource('203.0.113.9')
        await sys.api('POST', '/api/v1/dns/records/ddns', {
          source_id: source.id, zone_id: zone.id, record_name: 'home', record_type: 'A', ttl: 0, enabled: false,
        })
        await sys.page.setViewportSize(PHONE)
        const screens = [
          { route: '/ddns', ready: '.ddns-row', scopes: ['.workarea', '.ddns-row'] },
          { route: '/zones', ready: `[data-zone="${zone.name}"]`, scopes: ['.workarea', '.zones-table tbody'] },
          { route: '/settings', ready: '#remote-listen-addr', scopes: ['.workarea'] },
        ]
        for (const { route, ready, scopes } of screens) {
          const page = await sys.open(route, { lang: 'en' })
          await page.locator(ready).first().waitFor()
          await sys.screenshot(`narrow-${route.slice(1)}-en`)
          for (const scope of scopes) {
            assert((await markRightmost(page, scope)) > 0, `controls in ${scope} of ${route}`)
            await reachAndClick(page)
            // Whatever the click opened (a dialog, a menu) closes again.
            await page.keyboard.press('Escape')
            await page.locator('.modal-backdrop, .row-menu-popover').first().waitFor({ state: 'detached' })
          }
        }
      }),
  },
]

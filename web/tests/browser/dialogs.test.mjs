// The shared dialogs in the browser, on the domains screen of a system
// with one free subdomain.
import { assert, assertEqual, withSystem } from './harness.mjs'

export const tests = [
  {
    name: 'row menu placement and closing, copy feedback, a loading confirmation',
    run: () =>
      withSystem({}, async (sys) => {
        await sys.claimFree('dlg')
        await sys.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: sys.base })
        const page = await sys.open('/zones', { lang: 'en' })
        const row = page.locator('tr[data-zone="dlg.free.example.test"]')
        const trigger = row.locator('.row-menu-trigger')
        await trigger.waitFor()
        // The lease's quota line and the shell's hub messages come with
        // later answers and move the page, which closes an open menu: the
        // screen is whole first.
        await row.locator('.quota-line').waitFor()
        await page.waitForLoadState('networkidle')

        // Below the trigger with room; above it when the window is short.
        await trigger.click()
        const menu = page.locator('.row-menu-popover')
        await menu.waitFor()
        const t1 = await trigger.boundingBox()
        const m1 = await menu.boundingBox()
        assert(m1.y >= t1.y + t1.height, 'opens below')
        assert(Math.abs(m1.x + m1.width - (t1.x + t1.width)) < 1.5, 'right edges aligned')
        // A press outside closes it.
        await page.mouse.click(5, 5)
        await menu.waitFor({ state: 'detached' })

        const box = await trigger.boundingBox()
        await page.setViewportSize({ width: 1280, height: Math.ceil(box.y + box.height + 30) })
        await trigger.click()
        await menu.waitFor()
        const t2 = await trigger.boundingBox()
        const m2 = await menu.boundingBox()
        assert(m2.y + m2.height <= t2.y, 'flipped above near the bottom')
        assert(m2.y >= 8, 'kept below the top margin')
        await page.keyboard.press('Escape')
        await menu.waitFor({ state: 'detached' })
        assert(await trigger.evaluate((el) => el === document.activeElement), 'focus back on the trigger')
        await page.setViewportSize({ width: 1280, height: 800 })

        await trigger.click()
        await menu.waitFor()
        await page.setViewportSize({ width: 1200, height: 800 })
        await menu.waitFor({ state: 'detached' })
        await trigger.click()
        await menu.waitFor()
        await page.evaluate(() => document.querySelector('.workarea').dispatchEvent(new Event('scroll')))
        await menu.waitFor({ state: 'detached' })

        // Copied for 1400 ms, then the copy icon again: the page notes the
        // times of the tooltip's changes.
        const copy = row.locator('.copy-button').first()
        await copy.evaluate((button) => {
          window.__titles = []
          new MutationObserver(() => window.__titles.push([button.title, performance.now()])).observe(button, {
            attributes: true,
            attributeFilter: ['title'],
          })
        })
        await row.hover()
        await copy.click()
        await page.waitForFunction(() => window.__titles.length >= 2)
        const [[first, c0], [second, c1]] = await page.evaluate(() => window.__titles)
        assertEqual([first, second], ['Copied', 'Copy'], 'tooltips')
        assert(c1 - c0 >= 1390 && c1 - c0 < 10000, `copied shown for ${c1 - c0} ms`)
        assertEqual(await page.evaluate(() => navigator.clipboard.readText()), 'dlg.free.example.test', 'clipboard')

        // Nothing closes a confirmation while its action runs.
        let release
        const held = new Promise((ok) => (release = ok))
        await page.route('**/api/v1/providers/**', async (route) => {
          if (route.request().method() === 'DELETE') await held
          await route.continue()
        })
        await trigger.click()
        await page.locator('.row-menu-item', { hasText: 'Delete Domain' }).click()
        const dialog = page.locator('[role=alertdialog]')
        await dialog.locator('.confirm-button').click()
        await page.locator('.confirm-button', { hasText: 'Processing...' }).waitFor()
        await page.keyboard.press('Escape')
        await page.mouse.click(5, 5)
        assertEqual(await dialog.count(), 1, 'dialog stays while loading')
        assert(await dialog.locator('.modal-close').isDisabled(), 'close disabled while loading')
        await sys.screenshot('dialogs-loading-en')
        release()
        await dialog.waitFor({ state: 'detached' })
        await page.locator('.empty-state').waitFor()
      }),
  },
]

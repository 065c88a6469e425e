// The console shell on the real program: redirects, languages, login,
// sync now, the unreachable backend, screens whose files cannot be fetched
// and kept messages that follow a change of language.
import { assert, assertEqual, withSystem } from './harness.mjs'
import { claimFreeZone, LANGS } from './screenFixtures.mjs'

const NAV = {
  en: ['Overview', 'Sync Now'],
  'zh-CN': ['概览', '立即同步'],
  'zh-TW': ['總覽', '立即同步'],
}

async function hashAfter(page, route) {
  await page.goto(`${page.url().split('#')[0]}#${route}`)
  await page.waitForFunction((r) => location.hash !== `#${r}` || r === '/', route)
  await page.waitForSelector('.workarea > *')
  return page.evaluate(() => location.hash)
}

export const tests = [
  {
    name: 'older paths redirect and unknown paths show the overview',
    run: () =>
      withSystem({}, async (sys) => {
        const page = await sys.open('/')
        for (const [from, to] of [
          ['/dns', '#/audit'],
          ['/activity', '#/audit'],
          ['/wizard/anything', '#/wizard'],
          ['/elsewhere', '#/'],
          ['/nodes/abc', '#/nodes'],
          ['/providers', '#/zones'],
          ['/dns/records/ddns', '#/ddns'],
        ]) {
          assertEqual(await hashAfter(page, from), to, `redirect of ${from}`)
        }
        await sys.open('/wizard/ddns')
        await page.waitForSelector('.wizard-flow')
        assertEqual(await page.evaluate(() => location.hash), '#/wizard/ddns', 'exact route kept')
        await page.waitForFunction(
          () => document.querySelector('.sidebar .nav-item.active')?.textContent.trim() === 'Setup Wizard',
        )
      }),
  },
  {
    name: 'the language choice survives a reload in every language',
    run: () =>
      withSystem({}, async (sys) => {
        for (const width of [1280, 900]) {
          await sys.page.setViewportSize({ width, height: 760 })
          for (const scheme of ['light', 'dark']) {
            await sys.page.emulateMedia({ colorScheme: scheme })
            for (const [lang, [overview, sync]] of Object.entries(NAV)) {
              const page = await sys.open('/', { lang })
              await page.reload()
              await page.waitForSelector('.app-frame')
              assertEqual(await page.evaluate(() => document.documentElement.lang), lang, 'page language')
              const labels = await page.locator('.sidebar').innerText()
              assert(labels.includes(overview) || width < 1000, `${lang}: ${overview} in ${labels}`)
              assertEqual(await page.locator('.sync-button').getAttribute('title'), sync, 'sync title')
              const raw = await page.locator('body').innerText()
              assert(!/\b(nav|common|dashboard|errors)\.[a-zA-Z]+/.test(raw), `raw key on page: ${raw}`)
              await sys.screenshot(`shell-${lang}-${scheme}-${width}`)
            }
          }
        }
      }),
  },
  {
    name: 'with a password only AUTH_REQUIRED shows the login card',
    run: () =>
      withSystem({}, async (sys) => {
        sys.allowConsoleError(/status of 401/)
        const page = await sys.open('/', { lang: 'en' })
        // Set the password through the console's own origin so that the
        // browser keeps the session cookie the change issues.
        const view = await page.evaluate(async () => {
          const res = await fetch('/api/v1/settings/web-access', {
            method: 'PUT',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ enabled: false, listen_addr: '127.0.0.1:18081', protect_local: true, new_password: 'secret-pw' }),
          })
          return res.json()
        })
        assertEqual(view.has_password, true, `password stored: ${JSON.stringify(view)}`)
        await page.context().clearCookies()
        await page.reload()
        await page.waitForSelector('.login-card')
        assert(await page.locator('#zorv-login-pw').evaluate((el) => el === document.activeElement), 'field focused')
        assert(await page.locator('.login-submit').isDisabled(), 'submit disabled while blank')
        await page.fill('#zorv-login-pw', 'wrong-pw')
        await page.click('.login-submit')
        await page.waitForSelector('.login-card [role=alert]')
        assertEqual(await page.locator('.login-card [role=alert]').innerText(), '访问密码错误', 'wrong password refused')
        await sys.screenshot('shell-login-en')
        await page.fill('#zorv-login-pw', 'secret-pw')
        await page.click('.login-submit')
        await page.waitForSelector('.app-frame .logout-button')
        await page.click('.logout-button')
        await page.waitForSelector('.login-card')
      }),
  },
  {
    name: 'sync now toasts once and ignores a second press',
    run: () =>
      withSystem({}, async (sys) => {
        const page = await sys.open('/', { lang: 'en' })
        let applies = 0
        let release
        const held = new Promise((ok) => (release = ok))
        await page.route('**/api/v1/reconcile/apply', async (route) => {
          applies += 1
          await held
          await route.continue()
        })
        const button = page.locator('.sync-button')
        await button.click()
        await page.locator('.sync-button:disabled .spinning').waitFor()
        assertEqual(await button.innerText(), 'Syncing...', 'label while running')
        await button.click({ force: true })
        release()
        await page.waitForSelector('.toast[role=status]')
        const text = await page.locator('.toast .toast-text').innerText()
        assert(text === 'Sync completed, everything is up to date' || /sync/i.test(text), `toast: ${text}`)
        assertEqual(applies, 1, 'one apply request')
        await sys.screenshot('shell-sync-toast-en')
        await page.click('.toast-close')
        await page.waitForSelector('.toast', { state: 'detached' })
      }),
  },
  {
    name: 'a stopped backend shows the unreachable state',
    run: () =>
      withSystem({}, async (sys) => {
        sys.allowConsoleError(/ERR_CONNECTION_REFUSED|Failed to load resource/)
        const page = await sys.open('/', { lang: 'en' })
        await sys.stopProgram()
        await page.click('.sync-button')
        await page.waitForSelector('.toast-error')
        const text = await page.locator('.toast-text').innerText()
        assert(text.includes('Unable to reach the backend.'), `toast: ${text}`)
        await sys.screenshot('shell-unreachable-en')
      }),
  },
  {
    name: 'a list that fails to load shows the failure and loads again on retry',
    run: () =>
      withSystem({}, async (sys) => {
        sys.allowConsoleError(/ERR_CONNECTION_REFUSED|Failed to load resource/)
        const claim = await sys.claimFree('retry')
        const page = await sys.open('/zones')
        await page.locator(`[data-zone="${claim.fqdn}"]`).waitFor()
        // The screen's files are in the page already; only its lists fail.
        await page.evaluate(() => (location.hash = '#/'))
        await page.locator('.dashboard').waitFor()
        await sys.stopProgram()
        await page.evaluate(() => (location.hash = '#/zones'))
        await page.locator('.load-failure').waitFor()
        assert((await page.locator('.empty-state').count()) === 0, 'no empty-state prompt beside the failure')
        assert(
          (await page.locator('.load-failure').innerText()).includes('Unable to reach the backend.'),
          'the failure is named',
        )
        await sys.screenshotsInEveryLanguage('shell-load-failure')
        await sys.startProgram()
        await page.click('.load-retry')
        await page.locator(`[data-zone="${claim.fqdn}"]`).waitFor()
        assertEqual(await page.locator('.load-failure').count(), 0, 'failure gone after the retry')
      }),
  },
  {
    name: 'a screen whose files cannot be fetched says so with a retry, and opens once the program is back',
    run: () =>
      withSystem({}, async (sys) => {
        sys.allowConsoleError(/ERR_CONNECTION_REFUSED/)
        const page = await sys.open('/')
        await page.locator('.dashboard').waitFor()
        const failure = page.locator('.workarea .screen-load-failure .load-failure')
        const entry = (route) => page.locator(`.sidebar a[href="#${route}"]`)
        // Screens not opened yet; the first comes back through the box's
        // retry, the second through another click on its entry.
        for (const { route, view, ready, again } of [
          { route: '/settings', view: 'SettingsView', ready: '#remote-listen-addr', again: () => page.click('.load-retry') },
          { route: '/zones', view: 'ZonesView', ready: '.zones-page .empty-state', again: () => entry('/zones').click() },
        ]) {
          await sys.stopProgram()
          await entry(route).click()
          await failure.waitFor()
          assertEqual(await failure.locator('.banner-text').innerText(), 'Unable to reach the backend.', `${route}: the failure`)
          assert(await entry(route).evaluate((el) => el.classList.contains('active')), `${route}: its entry is marked`)
          assertEqual(await page.locator('.dashboard').count(), 0, `${route}: in place of the screen`)
          if (route === '/settings') {
            for (const width of [1280, 390]) {
              await page.setViewportSize({ width, height: 800 })
              await sys.screenshotsInEveryLanguage(`shell-screen-load-failure-${width}`)
            }
            await page.setViewportSize({ width: 1280, height: 800 })
          }
          await sys.startProgram()
          await again()
          await page.locator(ready).waitFor()
          assertEqual(await page.evaluate(() => location.hash), `#${route}`, `${route}: the address`)
          assertEqual(await failure.count(), 0, `${route}: the failure is gone`)
          // The screen's style sheet, which failed with it, came too.
          const styled = await page.evaluate(
            (name) => [...document.styleSheets].some((s) => s.href?.includes(`/assets/${name}-`) && s.cssRules.length > 0),
            view,
          )
          assert(styled, `${route}: the style sheet of ${view} is applied`)
          await entry('/').click()
          await page.locator('.dashboard').waitFor()
        }
      }),
  },
  {
    name: 'kept messages follow a change of language: a banner, a dialog error, the toast',
    run: () =>
      withSystem({}, async (sys) => {
        sys.allowConsoleError(/ERR_CONNECTION_REFUSED/)
        const zone = await claimFreeZone(sys, 'home1')
        await sys.addressSource('203.0.113.9', 'Local Public IP')
        const texts = {
          en: { temporary: 'Service is temporarily unavailable.', unreachable: 'Unable to reach the backend.', failed: 'Sync failed: ' },
          'zh-CN': { temporary: '服务暂时不可用。', unreachable: '无法连接到后端服务。', failed: '同步失败：' },
          'zh-TW': { temporary: '服務暫時無法使用。', unreachable: '無法連線到後端服務。', failed: '同步失敗：' },
        }
        const followsEveryLanguage = async (locator, want, shots) => {
          for (const width of shots ? [1280, 390] : [1280]) {
            await sys.page.setViewportSize({ width, height: 800 })
            for (const lang of LANGS) {
              await sys.setBrowserLanguage(lang)
              await locator.filter({ hasText: want(texts[lang]) }).waitFor()
              if (shots) await sys.screenshot(`${shots}-${width}-${lang}`)
            }
            await sys.setBrowserLanguage('en')
          }
          await sys.page.setViewportSize({ width: 1280, height: 800 })
        }

        // The domains screen's banner of a refused change.
        const page = await sys.open('/zones')
        const row = page.locator(`tr[data-zone="${zone.name}"]`)
        await row.waitFor()
        await page.route('**/api/v1/zones/*', (route) =>
          route.request().method() === 'PATCH'
            ? route.fulfill({
                status: 503,
                json: { error: { code: 'TEMPORARY_ERROR', message: 'Service is temporarily unavailable.', request_id: 'r1' } },
              })
            : route.continue(),
        )
        await row.locator('[role=switch]').click()
        const banner = page.locator('.page-error .banner-text')
        await banner.filter({ hasText: texts.en.temporary }).waitFor()
        await followsEveryLanguage(banner, (x) => x.temporary, 'shell-kept-banner')

        // The DDNS dialog's error when the program stopped, and the toast of
        // a sync that could not reach it.
        await sys.open('/ddns')
        await page.click('.header-actions .btn-primary')
        await page.fill('#ddns-host', 'home')
        await sys.stopProgram()
        await page.click('.modal-footer .btn-primary')
        const dialogError = page.locator('#ddns-form .form-error')
        await dialogError.filter({ hasText: texts.en.unreachable }).waitFor()
        await followsEveryLanguage(dialogError, (x) => x.unreachable, 'shell-kept-dialog-error')
        await page.keyboard.press('Escape')
        await page.waitForSelector('.modal-dialog', { state: 'detached' })
        await page.click('.sync-button')
        const toast = page.locator('.toast-error .toast-text')
        await toast.waitFor()
        // The reason is the error's own words.
        await followsEveryLanguage(toast, (x) => `${x.failed}Unable to reach the backend.`)
      }),
  },
]

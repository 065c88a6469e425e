// The settings screen on the real program: proxy test through a loopback
// proxy, interval change, password with local protection and the remote
// listener on 127.0.0.2.
import { createServer } from 'node:net'
import { assert, assertEqual, freePort, withSystem } from './harness.mjs'
import { assertNoRawKeys, LANGS, waitFor } from './screenFixtures.mjs'

// A proxy that records the first line of every request and refuses it, so
// that nothing leaves the machine.
async function startRefusingProxy() {
  const seen = []
  const server = createServer((socket) => {
    socket.once('data', (d) => {
      seen.push(d.toString('utf8').split('\r\n')[0])
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
    })
    socket.on('error', () => {})
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => new Promise((ok) => server.close(ok)) }
}

export const tests = [
  {
    name: 'proxy test, interval, password with local protection and the remote listener',
    run: async () => {
      const proxy = await startRefusingProxy()
      try {
        await withSystem({}, async (sys) => {
          sys.allowConsoleError(/status of 401/)
          const page = await sys.open('/settings', { lang: 'en' })
          await page.waitForSelector('.settings-page .settings-group')
          const patches = []
          page.on('request', (r) => {
            if (r.method() === 'PATCH' && r.url().endsWith('/api/v1/settings')) patches.push(JSON.parse(r.postData()))
          })

          // Custom mode with an empty address saves nothing.
          await page.getByRole('tab', { name: 'Custom Proxy' }).click()
          await page.waitForSelector('.custom-proxy input')
          assertEqual(patches.length, 0, 'no save for an empty custom address')
          await page.fill('.custom-proxy input', proxy.url)
          await page.getByRole('button', { name: 'Test', exact: true }).click()
          await page.waitForSelector('.custom-proxy .text-danger, .custom-proxy .proxy-ok', { timeout: 20000 })
          assert(proxy.seen.some((line) => line.startsWith('CONNECT ')), `proxy saw: ${JSON.stringify(proxy.seen)}`)
          await page.press('.custom-proxy input', 'Enter')
          await waitFor('proxy saved', async () => patches.length === 1)
          assertEqual(patches[0], { proxy_mode: 'custom', proxy_url: proxy.url }, 'proxy body')
          await page.waitForSelector('.banner-success')

          // Interval.
          const intervalSaved = page.waitForResponse(
            (r) => r.request().method() === 'PATCH' && r.url().endsWith('/api/v1/settings'),
          )
          await page.selectOption('select[aria-label="Background Auto-Sync Interval"]', '600')
          await intervalSaved
          await waitFor('interval saved', async () => patches.length === 2)
          assertEqual(patches[1], { sync_interval_seconds: 600 }, 'interval body')
          assertEqual((await sys.api('GET', '/api/v1/settings')).sync_interval_seconds, 600, 'stored interval')

          for (const lang of LANGS) {
            await sys.open('/settings', { lang })
            await page.waitForSelector('.settings-page .settings-group')
            await sys.screenshot(`settings-${lang}`)
            await page.locator('.group-toggle').click()
            await page.waitForSelector('.wan-summary')
            await assertNoRawKeys(page, ['settings', 'wanip', 'common'])
            await sys.screenshot(`settings-advanced-${lang}`)
            await page.getByRole('button', { name: /Configure Endpoints|配置接口|設定端點/ }).click()
            await page.waitForSelector('#wanip-form')
            await assertNoRawKeys(page, ['settings', 'wanip', 'common'])
            await sys.screenshot(`settings-probe-${lang}`)
            await page.keyboard.press('Escape')
            await page.waitForSelector('#wanip-form', { state: 'detached' })
          }
          await sys.open('/settings', { lang: 'en' })
          await page.waitForSelector('#remote-listen-addr')

          // Password, local protection and the remote listener.
          const port = await freePort()
          await page.fill('#remote-listen-addr', `127.0.0.2:${port}`)
          await page.locator('.settings-group', { hasText: 'Remote Web Access' }).locator('.toggle').click()
          await page.fill('#remote-access-pw', 'remote-secret')
          await page.locator('.check-row input').check()
          await page.getByRole('button', { name: 'Save & Apply' }).click()
          await page.waitForSelector('.banner-success')
          const msg = await page.locator('.banner-success').innerText()
          assertEqual(msg, `Remote Web management started (127.0.0.2:${port})`, 'started message')
          await page.waitForSelector('.badge-green')
          const remote = await fetch(`http://127.0.0.2:${port}/`, { signal: AbortSignal.timeout(5000) })
          assertEqual(remote.status, 200, 'console on the remote listener')
          await sys.screenshot('settings-web-access-en')

          // The next load asks to sign in.
          await page.context().clearCookies()
          await page.reload()
          await page.waitForSelector('.login-card')
          await page.fill('#zorv-login-pw', 'remote-secret')
          await page.click('.login-submit')
          await page.waitForSelector('.settings-page .settings-group')

          // Clearing the password turns remote access and protection off.
          const puts = []
          page.on('request', (r) => {
            if (r.method() === 'PUT' && r.url().endsWith('/api/v1/settings/web-access')) puts.push(JSON.parse(r.postData()))
          })
          await page.getByRole('button', { name: 'Clear Password' }).click()
          await waitFor('cleared', async () => (await page.locator('.banner-success').count()) > 0 && puts.length === 1)
          assertEqual(puts[0], {
            enabled: false, listen_addr: `127.0.0.2:${port}`, protect_local: false, clear_password: true,
          }, 'clear body')
        })
      } finally {
        await proxy.close()
      }
    },
  },
  {
    name: 'an unreachable backend: one error with a retry, nothing to save until the settings are read',
    run: () =>
      withSystem({}, async (sys) => {
        sys.allowConsoleError(/ERR_CONNECTION_REFUSED|Failed to load resource/)
        await sys.api('PATCH', '/api/v1/settings', { sync_interval_seconds: 600 })
        const page = await sys.open('/settings')
        const interval = page.locator('select[aria-label="Background Auto-Sync Interval"]')
        await interval.waitFor()
        // The screen's files are in the page already; only its calls fail.
        await page.evaluate(() => (location.hash = '#/'))
        await page.locator('.dashboard').waitFor()
        await sys.stopProgram()
        const failed = []
        page.on('requestfailed', (r) => failed.push(new URL(r.url()).pathname))
        await page.evaluate(() => (location.hash = '#/settings'))
        await page.locator('.settings-page .load-failure').waitFor()
        // Both of the screen's reads (settings and update state) have failed.
        await waitFor('both reads failed', async () =>
          failed.includes('/api/v1/settings') && failed.includes('/api/v1/updates/status'),
        )
        await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => ok())))
        const alerts = await page.locator('.settings-page [role=alert]').allInnerTexts()
        assertEqual(alerts.length, 1, `one error: ${JSON.stringify(alerts)}`)
        assert(alerts[0].includes('Unable to reach the backend.'), alerts[0])
        // Nothing that would write values the screen never read.
        for (const what of ['#remote-listen-addr', 'select[aria-label="Background Auto-Sync Interval"]', '[aria-label="Outbound proxy mode"]']) {
          assertEqual(await page.locator(what).count(), 0, `${what} hidden`)
        }
        assertEqual(await page.getByRole('button', { name: 'Save & Apply' }).count(), 0, 'no save button')
        for (const width of [1280, 390]) {
          await page.setViewportSize({ width, height: 800 })
          await sys.screenshotsInEveryLanguage(`settings-unreachable-${width}`)
        }
        await page.setViewportSize({ width: 1280, height: 800 })

        // A retry still failing keeps the one error.
        await page.click('.settings-page .load-retry')
        await page.locator('.settings-page .load-retry:not([disabled])').waitFor()
        assertEqual(await page.locator('.settings-page [role=alert]').count(), 1, 'one error after a failed retry')

        await sys.startProgram()
        await page.click('.settings-page .load-retry')
        await interval.waitFor()
        assertEqual(await interval.inputValue(), '600', 'the stored interval')
        assertEqual(await page.locator('.settings-page [role=alert]').count(), 0, 'the error is gone')
        await page.locator('#remote-listen-addr').waitFor()
      }),
  },
]

// The setup wizard's two flows against the real program, the fake hub, a
// loopback address echo and a fake local Tailscale client.
import { assert, assertEqual, startAddressEcho, withSystem } from './harness.mjs'

const LANGS = ['en', 'zh-CN', 'zh-TW']

const tailnet = {
  BackendState: 'Running',
  MagicDNSSuffix: 'tail1234.ts.net',
  Self: { ID: 'nSelf', HostName: 'desk', DNSName: 'desk.tail1234.ts.net.', TailscaleIPs: ['100.64.0.1'], Online: true },
  Peer: {
    k1: { ID: 'nNas', DNSName: 'nas.tail1234.ts.net.', TailscaleIPs: ['100.64.0.2'], Online: true },
    k2: { ID: 'nPi', DNSName: 'pi.tail1234.ts.net.', TailscaleIPs: ['100.64.0.3'], Online: true },
  },
}

// The console follows the browser's languages under the "auto" preference,
// so each step is shown in the three languages without leaving it.
const stepShots = (sys, name) => sys.screenshotsInEveryLanguage(`wizard-${name}`)

export const tests = [
  {
    name: 'wizard home in three languages',
    run: () =>
      withSystem({}, async (sys) => {
        for (const lang of LANGS) {
          const page = await sys.open('/wizard', { lang })
          await page.waitForSelector('.flow-link')
          await sys.screenshot(`wizard-home-${lang}`)
        }
      }),
  },
  {
    name: 'DDNS flow with a claimed free subdomain ends with an active record',
    run: () =>
      withSystem({}, async (sys) => {
        const echo = await startAddressEcho('203.0.113.20')
        try {
          const page = await sys.open('/wizard/ddns')
          await page.waitForSelector('#wz-name')
          await stepShots(sys, 'ddns-1')
          assertEqual(await page.inputValue('#wz-name'), 'Local Public IP', 'default source name')
          // Both families off is refused.
          await page.locator('.wz-ipv4').uncheck()
          await page.click('.wz-next')
          await page.locator('.wizard-error', { hasText: 'Enable at least IPv4 or IPv6 detection' }).waitFor()
          await page.locator('.wz-ipv4').check()
          await page.locator('.family').first().locator('input[type=checkbox]').nth(1).check()
          await page.locator('.family').first().locator('input.input').fill(echo.url)
          await page.click('.wz-next')
          await page.locator('.pill.active', { hasText: '2.' }).waitFor({ timeout: 45000 })
          await page.locator('#wz-free-base').waitFor()
          await stepShots(sys, 'ddns-2')
          await page.fill('#wz-free-prefix', 'Wizard')
          await page.click('.wz-next')
          await page.locator('.pill.active', { hasText: '3.' }).waitFor({ timeout: 45000 })
          assert((await page.locator('.recovery').innerText()).includes('quorel-free://'), 'recovery code shown')
          assertEqual(await page.inputValue('#wz-types'), 'A (IPv4)', 'record types')
          await page.fill('#wz-host', 'my_host')
          await page.click('.wz-save')
          await page.locator('.wizard-error', { hasText: 'Host record may only contain' }).waitFor()
          await page.fill('#wz-host', 'home')
          await stepShots(sys, 'ddns-3')
          await page.click('.wz-save')
          await page.locator('.preview-table').waitFor({ timeout: 45000 })
          const preview = await page.locator('.preview-table tbody').innerText()
          assert(preview.includes('home.wizard.free.example.test') && preview.includes('Create'), preview)
          await stepShots(sys, 'ddns-4')
          await page.click('.wz-apply')
          await page.locator('.sync-result').waitFor({ timeout: 45000 })
          assert((await page.locator('.sync-result').innerText()).startsWith('Sync complete: 1 created'), 'sync result')
          // The heading says the sync finished instead of asking for it.
          const head = await page.locator('.saved-head').innerText()
          assert(!head.includes('Review the pending changes') && head.includes('Synced to Cloud'), `finished heading: ${head}`)
          await stepShots(sys, 'ddns-done')
          await page.setViewportSize({ width: 390, height: 800 })
          await stepShots(sys, 'ddns-done-390')
          await page.setViewportSize({ width: 1280, height: 800 })
          await page.click('.wz-finish')
          await page.locator('.records-table').waitFor()
          const row = await page.locator('.records-table tbody tr').first().innerText()
          assert(row.includes('home.wizard.free.example.test') && row.includes('Active'), row)

          // A rerun with the same host name changes the record instead of
          // adding another one.
          await sys.open('/wizard/ddns', { lang: 'en' })
          await page.locator('#wz-source').waitFor()
          await page.click('.wz-next')
          await page.locator('#wz-zone').waitFor({ timeout: 45000 })
          await page.click('.wz-next')
          await page.locator('#wz-host').waitFor()
          await page.click('.wz-save')
          await page.locator('.step4-error, .preview-table, .saved-head').first().waitFor({ timeout: 45000 })
          const { records } = await sys.api('GET', '/api/v1/dns/records/ddns')
          assertEqual(records.length, 1, 'one record after a rerun')
        } finally {
          await echo.close()
        }
      }),
  },
  {
    name: 'device flow publishes two devices of the local Tailscale network',
    run: () =>
      withSystem({ tailscaleStatus: tailnet }, async (sys) => {
        await sys.claimFree('tail')
        const page = await sys.open('/wizard/tailscale-nodes')
        await page.locator('.banner-success', { hasText: 'Local Tailscale is running' }).waitFor({ timeout: 20000 })
        await stepShots(sys, 'tailscale-1')
        await page.click('.wz-next')
        await page.locator('#wz-zone').waitFor({ timeout: 45000 })
        await stepShots(sys, 'tailscale-2')
        await page.click('.wz-next')
        await page.locator('.device-list').waitFor()
        await page.locator('.device-row[data-device="nas"] input').check()
        await page.locator('.device-row[data-device="pi"] input').check()
        await stepShots(sys, 'tailscale-3')
        await page.click('.wz-save')
        await page.locator('.preview-table').waitFor({ timeout: 45000 })
        await stepShots(sys, 'tailscale-4')
        await page.click('.wz-apply')
        await page.locator('.sync-result').waitFor({ timeout: 45000 })
        await stepShots(sys, 'tailscale-done')
        const zone = await sys.zoneNamed('tail.free.example.test')
        const { records } = await sys.api('GET', `/api/v1/dns/records/nodes?zone_id=${zone.id}`)
        assertEqual(records.filter((r) => r.enabled).length, 2, 'two publications')
        const managed = await sys.api('GET', `/api/v1/zones/${zone.id}/managed-records`)
        assertEqual(managed.records.length, 2, `records at the hub ${JSON.stringify(managed)}`)
      }),
  },
  {
    name: 'an unreachable backend is named with a retry in both flows and the local probe',
    run: () =>
      // A local client that is installed but stopped: the probe's box keeps
      // its retry button.
      withSystem({ tailscaleStatus: { BackendState: 'Stopped' } }, async (sys) => {
        sys.allowConsoleError(/ERR_CONNECTION_REFUSED|Failed to load resource/)
        // No stored language: the screenshots follow the browser's languages.
        const page = await sys.open('/wizard/ddns')
        await page.waitForSelector('#wz-name')
        // The screen's files are in the page already; only its calls fail.
        await page.evaluate(() => (location.hash = '#/'))
        await page.locator('.dashboard').waitFor()
        await sys.stopProgram()
        const failure = page.locator('.wizard-flow .load-failure')
        for (const flow of ['ddns', 'tailscale-nodes']) {
          await page.evaluate((f) => (location.hash = `#/wizard/${f}`), flow)
          await failure.waitFor()
          await failure.locator('.load-retry:not([disabled])').waitFor()
          assert((await failure.innerText()).includes('Unable to reach the backend.'), `${flow}: the failure is named`)
          const text = await page.locator('.wizard-flow').innerText()
          assert(!text.includes('No running local Tailscale client detected.'), `${flow}: no local-client verdict`)
          assertEqual(await page.locator('.wizard-error').count(), 0, `${flow}: one error`)
          for (const width of [1280, 390]) {
            await page.setViewportSize({ width, height: 800 })
            await sys.screenshotsInEveryLanguage(`wizard-unreachable-${flow}-${width}`)
          }
          await page.setViewportSize({ width: 1280, height: 800 })
          await page.evaluate(() => (location.hash = '#/'))
          await page.locator('.dashboard').waitFor()
        }

        // Back on the Tailscale flow, the retry after the backend returned
        // clears the failure and shows the first step.
        await page.evaluate(() => (location.hash = '#/wizard/tailscale-nodes'))
        await failure.waitFor()
        await sys.startProgram()
        await failure.locator('.load-retry').click()
        await failure.waitFor({ state: 'detached' })
        await page.locator('.reprobe').waitFor()

        // The local probe: a backend that cannot be reached is said so.
        await sys.stopProgram()
        await page.click('.reprobe')
        const probeBox = page.locator('.probe-failed', { hasText: 'Unable to reach the backend.' })
        await probeBox.waitFor()
        assert(!(await page.locator('.wizard-flow').innerText()).includes('No running local Tailscale client detected.'), 'no local-client verdict')
        for (const width of [1280, 390]) {
          await page.setViewportSize({ width, height: 800 })
          await sys.screenshotsInEveryLanguage(`wizard-probe-unreachable-${width}`)
        }
        await page.setViewportSize({ width: 1280, height: 800 })
        await sys.startProgram()
        await page.click('.reprobe')
        await probeBox.waitFor({ state: 'detached' })
        await page.locator('.reprobe:not([disabled])').waitFor()
      }),
  },
]

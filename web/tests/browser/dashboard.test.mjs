// The overview against the real program and the fake hub.
import { assert, assertEqual, withSystem } from './harness.mjs'

const LANGS = ['en', 'zh-CN', 'zh-TW']

export const tests = [
  {
    name: 'an empty system shows the onboarding card',
    run: () =>
      withSystem({}, async (sys) => {
        const page = await sys.open('/', { lang: 'en' })
        await page.waitForSelector('.onboarding')
        const links = await page.locator('.onboarding a').evaluateAll((as) => as.map((a) => a.getAttribute('href')))
        assertEqual(links, ['#/wizard', '#/zones?claim=1', '#/zones?create=1'], 'onboarding links')
        for (const lang of LANGS) {
          await sys.open('/', { lang })
          await page.waitForSelector('.onboarding')
          await sys.screenshot(`dashboard-empty-${lang}`)
        }
      }),
  },
  {
    name: 'records, counters and messages; dismissals persist',
    run: () =>
      withSystem({}, async (sys) => {
        await sys.claimFree('office')
        const zone = await sys.zoneNamed('office.free.example.test')
        const source = await sys.addressSource('203.0.113.9')
        for (const [name, enabled] of [['office.free.example.test', true], ['www.office.free.example.test', false]]) {
          await sys.api('POST', '/api/v1/dns/records/ddns', {
            source_id: source.id,
            zone_id: zone.id,
            record_name: name,
            record_type: 'A',
            ttl: 300,
            enabled,
          })
        }
        await sys.api('POST', '/api/v1/reconcile/apply', { preview_id: '', confirm_deletes: true, sync_sources: true })

        // Hub announcements and a server notice, answered by the test so
        // that their dismissal can be followed.
        const notices = [
          { id: 'n1', kind: 'info', level: 'warning', title: 'Maintenance', message: 'Tonight <b>22:00</b>', created_at: '2026-01-01T00:00:00Z' },
        ]
        const announcements = [1, 2, 3].map((i) => ({
          id: i,
          level: 'info',
          title: `News ${i}`,
          content: `Body ${i}`,
          action_url: i === 1 ? 'javascript:alert(1)' : i === 2 ? `${sys.base}/favicon.svg` : '',
          dismissible: true,
        }))
        await sys.page.route('**/api/v1/hub/announcements*', (route) =>
          route.fulfill({ json: { announcements, notices, policy: { target_ip_policy: 'all' } } }),
        )
        await sys.page.route('**/api/v1/hub/notices**', (route) => {
          if (route.request().method() === 'DELETE') {
            notices.splice(0, notices.length)
            return route.fulfill({ json: { deleted: true } })
          }
          return route.fulfill({ json: { notices, policy: { target_ip_policy: 'all' } } })
        })

        const page = await sys.open('/', { lang: 'en' })
        const active = page.locator('tr[data-row^="ddns:"]', { hasText: 'office.free.example.test' }).first()
        await page.locator('.records-table').waitFor()
        const rows = await page.locator('.records-table tbody tr').allInnerTexts()
        assertEqual(rows.length, 2, 'two rows')
        assert(rows[0].includes('office.free.example.test') && rows[0].includes('203.0.113.9') && rows[0].includes('Active'), rows[0])
        assert(rows[1].includes('www.office.free.example.test') && rows[1].includes('Paused'), rows[1])
        await active.waitFor()
        const metrics = await page.locator('.metric-value').allInnerTexts()
        assert(metrics[0].startsWith('1'), `zones counter ${metrics[0]}`)
        assert(metrics[2].startsWith('1'), `records counter ${metrics[2]}`)
        await page.locator('.notice-bar').waitFor()
        assert((await page.locator('.notice-bar').innerText()).includes('Tonight <b>22:00</b>'), 'notice shown as text')
        assertEqual(await page.locator('.announcement-bar').count(), 1, 'one announcement until expanded')
        assert((await page.locator('.bar-toggle').innerText()).includes('2 more'), 'more count')
        for (const lang of LANGS) {
          await sys.open('/', { lang })
          await page.locator('.records-table').waitFor()
          await page.locator('.announcement-bar').first().waitFor()
          await sys.screenshot(`dashboard-records-${lang}`)
        }
        await sys.open('/', { lang: 'en' })
        await page.locator('.bar-toggle').click()
        await page.waitForFunction(() => document.querySelectorAll('.announcement-bar').length === 3)
        // A script address is never followed: it is not even drawn as a
        // link; an http address is.
        assertEqual(await page.locator('.announcement-bar', { hasText: 'News 1' }).locator('a').count(), 0, 'no link for a script address')
        assertEqual(
          await page.locator('.announcement-bar', { hasText: 'News 2' }).locator('a.bar-action').getAttribute('href'),
          `${sys.base}/favicon.svg`,
          'link of an http address',
        )
        assert(page.url().startsWith(sys.base), 'still on the console')

        const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().includes('/hub/notices/'))
        await page.locator('.notice-bar .bar-close').click()
        await deleted
        await page.locator('.announcement-bar', { hasText: 'News 1' }).locator('.bar-close').click()
        await page.locator('.notice-bar').waitFor({ state: 'detached' })
        await page.reload()
        await page.locator('.records-table').waitFor()
        await page.locator('.announcement-bar').first().waitFor()
        assertEqual(await page.locator('.notice-bar').count(), 0, 'notice stays dismissed')
        assert(!(await page.locator('.bars').innerText()).includes('News 1'), 'announcement stays dismissed')
      }),
  },
  {
    name: 'a backend that stops while the overview is open shows at the next refresh, and recovery follows by itself',
    run: () =>
      withSystem({}, async (sys) => {
        sys.allowConsoleError(/ERR_CONNECTION_REFUSED|Failed to load resource/)
        await sys.claimFree('down')
        const zone = await sys.zoneNamed('down.free.example.test')
        const source = await sys.addressSource('203.0.113.9')
        await sys.api('POST', '/api/v1/dns/records/ddns', {
          source_id: source.id, zone_id: zone.id, record_name: 'down.free.example.test', record_type: 'A', ttl: 300, enabled: true,
        })
        await sys.api('POST', '/api/v1/reconcile/apply', { preview_id: '', confirm_deletes: true, sync_sources: true })
        // The page's timers follow a clock the test moves on.
        await sys.page.clock.install()
        const page = await sys.open('/')
        await page.locator('.records-table').waitFor()
        await page.locator('.sync-line .dot-online').waitFor()

        await sys.stopProgram()
        await page.clock.fastForward(60000)
        const failure = page.locator('.load-failure')
        await failure.waitFor()
        assert((await failure.innerText()).includes('Unable to reach the backend.'), 'the failure is named')
        assertEqual(await page.locator('.sync-line .dot-online').count(), 0, 'the last sync is no longer shown as fine')
        assertEqual(await page.locator('.records-table tbody tr').count(), 1, 'the last rows stay')
        for (const width of [1280, 390]) {
          await page.setViewportSize({ width, height: 800 })
          await sys.screenshotsInEveryLanguage(`dashboard-unreachable-${width}`)
        }
        await page.setViewportSize({ width: 1280, height: 800 })

        await sys.startProgram()
        await page.clock.fastForward(60000)
        await failure.waitFor({ state: 'detached' })
        await page.locator('.sync-line .dot-online').waitFor()
        assertEqual(await page.locator('.records-table tbody tr').count(), 1, 'rows after the recovery')
      }),
  },
]

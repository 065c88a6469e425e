// The domains screen against the real program and the fake hub.
import { assert, assertEqual, withSystem } from './harness.mjs'

const LANGS = ['en', 'zh-CN', 'zh-TW']

export const tests = [
  {
    name: 'claim=1 claims a free subdomain and copies its recovery code',
    run: () =>
      withSystem({}, async (sys) => {
        await sys.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: sys.base })
        const page = await sys.open('/zones?claim=1', { lang: 'en' })
        // The fake hub's catalogue lists its one base domain with its quota.
        await page.waitForSelector('.modal-dialog #free-prefix')
        await page.locator('.claim-submit:not([disabled])').waitFor()
        await page.locator('#free-base option').first().waitFor({ state: 'attached' })
        assertEqual(
          (await page.locator('#free-base option').allInnerTexts()).map((s) => s.trim()),
          ['*.free.example.test (quota: 20 records)'],
          'base domains',
        )
        await page.waitForFunction(() => location.hash === '#/zones')
        await sys.screenshot('zones-free-dialog-en')
        await page.fill('#free-prefix', 'myhome')
        await page.click('.claim-submit')
        await page.waitForSelector('.free-result')
        assertEqual(await page.locator('.free-result .fqdn').innerText(), 'myhome.free.example.test', 'claimed name')
        const code = await page.locator('.recovery-code').inputValue()
        assert(code.startsWith('quorel-free://'), `recovery code ${code}`)
        await sys.screenshot('zones-free-result-en')
        await page.click('.copy-code')
        await page.waitForSelector('.page-success')
        assertEqual(await page.evaluate(() => navigator.clipboard.readText()), code, 'clipboard')
        await page.click('.free-done')
        await page.waitForSelector('.modal-dialog', { state: 'detached' })
        const row = page.locator('tr[data-zone="myhome.free.example.test"]')
        await row.waitFor()
        await row.locator('.quota-line').waitFor()
        assert((await row.locator('.quota-line').innerText()).includes('0 / 20'), 'quota line')
        // The providers tab counts no free provider.
        assert((await page.locator('.segment').nth(1).innerText()).includes('(0)'), 'providers tab count')
        for (const lang of LANGS) {
          await sys.open('/zones', { lang })
          await page.locator('tr[data-zone="myhome.free.example.test"] .quota-line').waitFor()
          await sys.screenshot(`zones-list-${lang}`)
        }
      }),
  },
  {
    name: 'a cloud record is force-removed and a free zone deleted with its warning',
    run: () =>
      withSystem({}, async (sys) => {
        await sys.claimFree('lab')
        const zone = await sys.zoneNamed('lab.free.example.test')
        const source = await sys.addressSource('203.0.113.7')
        await sys.api('POST', '/api/v1/dns/records/ddns', {
          source_id: source.id,
          zone_id: zone.id,
          record_name: 'lab.free.example.test',
          record_type: 'A',
          ttl: 300,
          enabled: true,
        })
        const run = await sys.api('POST', '/api/v1/reconcile/apply', { preview_id: '', confirm_deletes: true, sync_sources: true })
        assertEqual(run.status, 'succeeded', `apply result ${JSON.stringify(run)}`)
        const page = await sys.open('/zones', { lang: 'en' })
        const row = page.locator('tr[data-zone="lab.free.example.test"]')
        // The lease's quota line and the shell's hub messages come with
        // later answers and move the page, which closes an open menu: the
        // screen is whole first.
        await row.locator('.quota-line').waitFor()
        await page.waitForLoadState('networkidle')
        await row.locator('.row-menu-trigger').click()
        await page.locator('.row-menu-item', { hasText: 'Cloud Records' }).click()
        const record = page.locator('.managed-table tr[data-record="lab.free.example.test"]')
        await record.waitFor()
        assert((await record.innerText()).includes('203.0.113.7'), 'record value')
        await sys.screenshot('zones-cloud-records-en')
        await page.evaluate(() => {
          window.__synced = 0
          window.addEventListener('tamrik:synced', () => (window.__synced += 1))
        })
        await record.locator('.remove-record').click()
        await page.locator('.modal-body', { hasText: 'No managed cloud records under this domain' }).waitFor()
        await page.waitForFunction(() => window.__synced >= 1)
        await page.keyboard.press('Escape')
        await page.waitForSelector('.modal-dialog', { state: 'detached' })
        // The list is read again after the removal.
        await page.waitForLoadState('networkidle')

        await row.locator('.row-menu-trigger').click()
        await page.locator('.row-menu-item', { hasText: 'Delete Domain' }).click()
        const dialog = page.locator('[role=alertdialog]')
        await dialog.waitFor()
        assert((await dialog.locator('.confirm-detail').innerText()).includes('recovery code'), 'free-zone warning')
        await sys.screenshot('zones-delete-free-en')
        await dialog.locator('.confirm-button').click()
        await page.locator('.empty-state').waitFor()
        const { zones } = await sys.api('GET', '/api/v1/zones')
        assertEqual(zones.length, 0, 'zones left')
        const { providers } = await sys.api('GET', '/api/v1/providers')
        assertEqual(providers.length, 0, 'free provider removed with its token')
      }),
  },
  {
    name: 'add-domain dialog checks its fields before sending',
    run: () =>
      withSystem({}, async (sys) => {
        const page = await sys.open('/zones?create=1', { lang: 'en' })
        await page.waitForSelector('#zone-root')
        await page.waitForFunction(() => location.hash === '#/zones')
        assertEqual(await page.locator('#zone-platform').inputValue(), 'kuzno', 'first platform preselected')
        await page.selectOption('#zone-platform', 'cloudflare')
        assertEqual(await page.locator('#zone-provider-id').count(), 0, 'no ID field for Cloudflare')
        for (const lang of LANGS) {
          await sys.open('/zones?create=1', { lang })
          await page.waitForSelector('#zone-root')
          await sys.screenshot(`zones-add-domain-${lang}`)
        }
      }),
  },
]

// The program reaches DNS providers only at their public endpoints, so this
// journey answers the provider and zone routes inside the browser with a
// small in-test fake and checks what the screen sends.
async function fakeProviderRoutes(page) {
  const state = { providers: [], zones: [], sent: [] }
  await page.route(/\/api\/v1\/(providers|zones)(\/.*)?(\?.*)?$/, async (route) => {
    const req = route.request()
    const url = new URL(req.url())
    const method = req.method()
    const body = req.postData() ? JSON.parse(req.postData()) : undefined
    state.sent.push({ method, path: url.pathname + url.search, body })
    const parts = url.pathname.split('/').slice(3) // ['providers', id?, action?]
    if (parts[0] === 'zones' && parts.length === 1) return route.fulfill({ json: { zones: state.zones } })
    if (parts[0] === 'providers' && parts.length === 1 && method === 'GET') {
      return route.fulfill({ json: { providers: state.providers } })
    }
    if (parts[0] === 'providers' && parts.length === 1 && method === 'POST') {
      const provider = { id: `p${state.providers.length + 1}`, name: body.name, type: body.type, enabled: true }
      const zone = { id: `z${state.zones.length + 1}`, provider_id: provider.id, name: body.domain, record_prefix: body.record_prefix ?? '', default_ttl: 300, enabled: true }
      state.providers.push(provider)
      state.zones.push(zone)
      return route.fulfill({ status: 201, json: { ...provider, created_zone: zone } })
    }
    const provider = state.providers.find((p) => p.id === parts[1])
    if (parts[2] === 'test') return route.fulfill({ json: { status: 'ok' } })
    if (parts[2] === 'delete-preview') return route.fulfill({ json: { zones: 2, node_publications: 3, managed_records: 4 } })
    if (method === 'PATCH') {
      Object.assign(provider, { name: body.name, enabled: body.enabled })
      return route.fulfill({ json: provider })
    }
    if (method === 'DELETE') {
      state.providers = state.providers.filter((p) => p !== provider)
      state.zones = state.zones.filter((z) => z.provider_id !== provider.id)
      return route.fulfill({ json: { deleted: true } })
    }
    return route.fulfill({ status: 404, json: { error: { code: 'NOT_FOUND', message: 'resource not found', request_id: 'x' } } })
  })
  return state
}

tests.push({
  name: 'a key/secret provider is added with a domain, tested, edited and deleted through its preview',
  run: () =>
    withSystem({}, async (sys) => {
      const page = sys.page
      const state = await fakeProviderRoutes(page)
      await sys.open('/zones', { lang: 'en' })
      await page.locator('.empty-state').waitFor()
      await page.locator('.page-header .btn-primary').click()
      await page.selectOption('#zone-platform', 'alidns')
      await page.fill('#zone-root', 'example.com')
      await page.click('.create-submit')
      await page.locator('.form-error', { hasText: 'Please fill in all required provider credentials' }).waitFor()
      await page.fill('#zone-provider-id', 'AKID')
      await page.fill('#zone-provider-secret', 'SECRET')
      await page.fill('#zone-prefix', 'ts')
      await page.click('.create-submit')
      await page.locator('tr[data-zone="example.com"]').waitFor()
      const created = state.sent.find((s) => s.method === 'POST')
      assertEqual(
        created.body,
        { name: 'ALIDNS (example.com)', type: 'alidns', api_token: 'SECRET', domain: 'example.com', enabled: true, id: 'AKID', record_prefix: 'ts' },
        'provider body',
      )
      assertEqual(state.sent.filter((s) => s.path === '/api/v1/zones' && s.method === 'POST').length, 0, 'zone made by the server')
      assert((await page.locator('tr[data-zone="example.com"]').innerText()).includes('*.ts.example.com'), 'record root')

      await page.locator('.segment').nth(1).click()
      const row = page.locator('tr[data-provider="ALIDNS (example.com)"]')
      await row.locator('.test-button').click()
      await page.locator('.page-success', { hasText: 'Connection test succeeded' }).waitFor()
      for (const lang of ['en', 'zh-CN', 'zh-TW']) {
        await sys.open('/zones', { lang })
        await page.locator('.segment').nth(1).click()
        await row.waitFor()
        await sys.screenshot(`zones-providers-${lang}`)
      }
      await sys.open('/zones', { lang: 'en' })
      await page.locator('.segment').nth(1).click()

      await row.locator('.row-menu-trigger').click()
      await page.locator('.row-menu-item', { hasText: 'Edit Credentials' }).click()
      await page.fill('#provider-name', 'Main account')
      await page.click('.provider-save')
      await page.locator('tr[data-provider="Main account"]').waitFor()
      const patch = state.sent.find((s) => s.method === 'PATCH')
      assertEqual(patch.body, { name: 'Main account', enabled: true }, 'blank credential fields are kept')

      const renamed = page.locator('tr[data-provider="Main account"]')
      await renamed.locator('.row-menu-trigger').click()
      await page.locator('.row-menu-item', { hasText: 'Delete Provider' }).click()
      const dialog = page.locator('[role=alertdialog]')
      await dialog.waitFor()
      assert(
        (await dialog.locator('.confirm-detail').innerText()).includes('2 associated domain(s), 3 node binding(s), and 4 managed record state(s)'),
        'preview counts',
      )
      await dialog.locator('.confirm-button').click()
      await page.locator('.empty-state').waitFor()
      assert(state.sent.some((s) => s.method === 'DELETE' && s.path.endsWith('?cascade=true')), 'cascade delete')
    }),
})

tests.push({
  name: 'devices of the local Tailscale network are bound to a free zone within its quota',
  run: () =>
    withSystem(
      {
        hubArgs: ['--max-records', '2'],
        tailscaleStatus: {
          BackendState: 'Running',
          MagicDNSSuffix: 'tail1234.ts.net',
          Self: { ID: 'nSelf', HostName: 'desk', DNSName: 'desk.tail1234.ts.net.', TailscaleIPs: ['100.64.0.1'], Online: true },
          Peer: {
            k1: { ID: 'nNas', DNSName: 'nas.tail1234.ts.net.', TailscaleIPs: ['100.64.0.2'], Online: true },
            k2: { ID: 'nPi', DNSName: 'pi.tail1234.ts.net.', TailscaleIPs: ['100.64.0.3'], Online: false },
          },
        },
      },
      async (sys) => {
        await sys.claimFree('bind')
        const source = await sys.api('POST', '/api/v1/sources', { type: 'tailscale', name: 'Home net', auth_mode: 'local_cli', tailnet: '-', enabled: true })
        await sys.api('POST', `/api/v1/sources/${source.id}/sync`)
        const page = await sys.open('/zones')
        const row = page.locator('tr[data-zone="bind.free.example.test"]')
        await row.locator('.quota-line').waitFor()
        await row.locator('.bind-button').click()
        await page.locator('.node-row:not(.select-all)').first().waitFor()
        assertEqual(await page.locator('.node-row:not(.select-all)').count(), 3, 'three devices')
        await page.locator('.select-all input').click()
        await page.locator('.form-error', { hasText: '1 remaining device(s) were skipped' }).waitFor()
        assert((await page.locator('.node-heading').innerText()).includes('est. 2 / 2 records'), 'estimate')
        assertEqual(await page.locator('.node-row.dimmed').count(), 1, 'the third device is held back')
        assertEqual(await page.locator('.select-all input').isChecked(), false, 'not every device is selected')
        await sys.screenshotsInEveryLanguage('zones-bind-nodes')
        await page.click('.bind-save')
        await page.locator('.modal-dialog').waitFor({ state: 'detached', timeout: 45000 })
        const zone = await sys.zoneNamed('bind.free.example.test')
        const managed = await sys.api('GET', `/api/v1/zones/${zone.id}/managed-records`)
        assertEqual(managed.records.length, 2, 'two records at the hub')
      },
    ),
})

tests.push({
  name: 'at 390 px the cloud records dialog keeps name and value readable and Remove reachable',
  run: () =>
    withSystem({}, async (sys) => {
      await sys.claimFree('phone')
      const zone = await sys.zoneNamed('phone.free.example.test')
      const source = await sys.addressSource('203.0.113.7')
      await sys.api('POST', '/api/v1/dns/records/ddns', {
        source_id: source.id, zone_id: zone.id, record_name: 'home.phone.free.example.test', record_type: 'A', ttl: 300, enabled: true,
      })
      const run = await sys.api('POST', '/api/v1/reconcile/apply', { preview_id: '', confirm_deletes: true, sync_sources: true })
      assertEqual(run.status, 'succeeded', `apply result ${JSON.stringify(run)}`)
      // No stored language: the screenshots follow the browser's languages.
      const page = await sys.open('/zones')
      const zoneRow = page.locator('tr[data-zone="phone.free.example.test"]')
      const record = page.locator('.managed-table tr[data-record="home.phone.free.example.test"]')
      const openRecords = async () => {
        await zoneRow.locator('.row-menu-trigger').click()
        await page.locator('.row-menu-item').first().click()
        await record.waitFor()
      }
      for (const width of [1280, 390]) {
        await page.setViewportSize({ width, height: 844 })
        await openRecords()
        // Name and value are shown whole, not cut to a few pixels.
        const cells = await record.locator('.copyable-text').evaluateAll((els) =>
          els.map((el) => ({ text: el.textContent, width: el.clientWidth, full: el.scrollWidth })),
        )
        assertEqual(cells.map((c) => c.text), ['home.phone.free.example.test', '203.0.113.7'], 'name and value')
        for (const c of cells) assert(c.full <= c.width + 1, `${width} px: "${c.text}" cut to ${c.width} of ${c.full} px`)
        await sys.screenshotsInEveryLanguage(`zones-cloud-records-${width}`)
        await page.keyboard.press('Escape')
        await page.waitForSelector('.modal-dialog', { state: 'detached' })
      }

      // On the phone, the row's Remove is brought into view by a sideways
      // swipe over the table and removes that record.
      await openRecords()
      const remove = record.locator('.remove-record')
      const inDialog = () =>
        remove.evaluate((el) => {
          const r = el.getBoundingClientRect()
          const d = el.closest('.modal-dialog').getBoundingClientRect()
          return r.left >= d.left && r.right <= d.right && r.right <= innerWidth
        })
      const nameBox = await record.locator('td').first().boundingBox()
      await page.mouse.move(nameBox.x + nameBox.width / 2, nameBox.y + nameBox.height / 2)
      for (let i = 0; i < 10 && !(await inDialog()); i++) {
        await page.mouse.wheel(150, 0)
        await page.waitForFunction(() => new Promise((ok) => requestAnimationFrame(() => ok(true))))
      }
      assert(await inDialog(), 'Remove brought into the dialog')
      await sys.screenshot('zones-cloud-records-390-remove')
      await remove.click()
      await page.locator('.modal-body', { hasText: 'No managed cloud records under this domain' }).waitFor()
    }),
})

tests.push({
  name: 'the domains list shows names and providers whole at 1280 and 390 px',
  run: () =>
    withSystem({}, async (sys) => {
      await sys.claimFree('home1')
      const fqdn = 'home1.free.example.test'
      // No stored language: the screenshots follow the browser's languages.
      const page = await sys.open('/zones')
      const row = page.locator(`tr[data-zone="${fqdn}"]`)
      await row.waitFor()
      for (const width of [1280, 390]) {
        await page.setViewportSize({ width, height: 844 })
        for (const lang of LANGS) {
          await sys.setBrowserLanguage(lang)
          const cells = await row.evaluate((tr) =>
            [tr.querySelector('.copyable-text'), tr.cells[1].querySelector('.mono'), tr.cells[2]].map((el) => ({
              text: el.textContent.trim(),
              width: el.clientWidth,
              full: el.scrollWidth,
            })),
          )
          assertEqual(cells[0].text, fqdn, 'domain')
          assertEqual(cells[1].text, `*.${fqdn}`, 'record root')
          if (lang === 'en') assertEqual(cells[2].text, 'Quorel Free Domain', 'provider')
          for (const c of cells) assert(c.full <= c.width + 1, `${width} px ${lang}: "${c.text}" cut to ${c.width} of ${c.full} px`)
          await sys.screenshot(`zones-names-${width}-${lang}`)
          // Scrolled sideways with the wheel over the row, as a user would,
          // the provider is seen whole, clear of the actions column that
          // stays at the right edge.
          const provider = row.locator('td').nth(2)
          const seen = () =>
            provider.evaluate((td) => {
              const r = td.getBoundingClientRect()
              const y = (r.top + r.bottom) / 2
              const at = (x) => x >= 0 && x <= innerWidth && td.contains(document.elementFromPoint(x, y))
              return { left: r.left, right: r.right, clear: at(r.left + 2) && at(r.right - 2) }
            })
          const start = await row.locator('td').first().boundingBox()
          await page.mouse.move(start.x + 20, start.y + start.height / 2)
          let view = await seen()
          for (let i = 0; i < 20 && !view.clear; i++) {
            await page.mouse.wheel(view.left < 0 ? -40 : 40, 0)
            await page.waitForFunction(() => new Promise((ok) => requestAnimationFrame(() => ok(true))))
            view = await seen()
          }
          await sys.screenshot(`zones-names-${width}-${lang}-provider`)
          assert(view.clear, `${width} px ${lang}: the provider is not seen whole: ${JSON.stringify(view)}`)
          await page.evaluate(() => {
            document.querySelector('.table-scroll').scrollLeft = 0
            document.scrollingElement.scrollLeft = 0
          })
        }
        await sys.setBrowserLanguage('en')
      }
    }),
})

import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { i18n } from '../../src/i18n/index.js'

vi.mock('../../src/api/index.js', () => ({ apiGetHealth: vi.fn() }))
vi.mock('../../src/api/zones.js', () => ({ apiListZones: vi.fn() }))
vi.mock('../../src/api/nodeRecords.js', () => ({ apiListNodesPage: vi.fn(), apiListNodePublications: vi.fn() }))
vi.mock('../../src/api/ddnsRecords.js', () => ({ apiListDDNSRecords: vi.fn() }))
vi.mock('../../src/api/audit.js', () => ({ apiListAuditEvents: vi.fn() }))
vi.mock('../../src/api/settings.js', () => ({
  apiGetHubLeases: vi.fn(),
  apiGetHubAnnouncements: vi.fn(),
  apiGetHubNotices: vi.fn(),
  apiDismissHubNotice: vi.fn(),
}))

const indexAPI = await import('../../src/api/index.js')
const zonesAPI = await import('../../src/api/zones.js')
const nodesAPI = await import('../../src/api/nodeRecords.js')
const ddnsAPI = await import('../../src/api/ddnsRecords.js')
const auditAPI = await import('../../src/api/audit.js')
const settingsAPI = await import('../../src/api/settings.js')
const { announcementLink } = await import('../../src/components/dashboard/dashboardRules.js')
const { default: DashboardView } = await import('../../src/views/DashboardView.vue')
const { default: RecordsTable } = await import('../../src/components/dashboard/RecordsTable.vue')
const { useHubMessages } = await import('../../src/composables/useHubMessages.js')

const global = { plugins: [i18n], stubs: { 'router-link': true } }

beforeEach(() => {
  vi.clearAllMocks()
  i18n.global.locale.value = 'en'
  document.body.innerHTML = ''
  indexAPI.apiGetHealth.mockResolvedValue({})
  zonesAPI.apiListZones.mockResolvedValue({ zones: [] })
  nodesAPI.apiListNodesPage.mockResolvedValue({ nodes: [], total: 0 })
  nodesAPI.apiListNodePublications.mockResolvedValue({ records: [] })
  ddnsAPI.apiListDDNSRecords.mockResolvedValue({ records: [] })
  auditAPI.apiListAuditEvents.mockResolvedValue({ events: [] })
  settingsAPI.apiGetHubLeases.mockResolvedValue({ leases: [] })
  settingsAPI.apiGetHubNotices.mockResolvedValue({ notices: [] })
})

describe('announcement links', () => {
  it.each([
    ['https://example.com/news', 'https://example.com/news'],
    [' http://example.com/a?b=1 ', 'http://example.com/a?b=1'],
    ['javascript:alert(1)', ''],
    ['JAVASCRIPT:alert(1)', ''],
    ['data:text/html,<b>x</b>', ''],
    ['file:///etc/passwd', ''],
    ['/relative/path', ''],
    ['mailto:team@example.com', ''],
    ['', ''],
    [undefined, ''],
  ])('%j links to %j', (url, want) => {
    expect(announcementLink(url)).toBe(want)
  })

  it('are drawn only for http and https addresses', async () => {
    settingsAPI.apiGetHubAnnouncements.mockResolvedValue({
      announcements: [
        { id: 'a1', level: 'info', title: 'Safe', content: 'x', action_url: 'https://example.com/news', action_label: 'Read' },
        { id: 'a2', level: 'info', title: 'Script', content: 'y', action_url: 'javascript:alert(1)', action_label: 'Run' },
      ],
    })
    const w = mount(DashboardView, { global })
    await flushPromises()
    await w.find('.bar-toggle').trigger('click')
    const bars = w.findAll('.announcement-bar')
    expect(bars).toHaveLength(2)
    const safe = bars[0].find('a.bar-action')
    expect(safe.attributes('href')).toBe('https://example.com/news')
    expect(safe.text()).toContain('Read')
    expect(bars[1].find('a').exists()).toBe(false)
    expect(bars[1].text()).not.toContain('Run')
    w.unmount()
  })
})

describe('record table', () => {
  it('is left alone when a notice arrives', async () => {
    zonesAPI.apiListZones.mockResolvedValue({ zones: [{ id: 'z1', name: 'example.com', record_prefix: '', enabled: true }] })
    ddnsAPI.apiListDDNSRecords.mockResolvedValue({
      records: Array.from({ length: 200 }, (_, i) => ({
        id: `r${i}`, zone_id: 'z1', record_name: `h${i}.example.com`, record_type: 'A', enabled: true, current_ip: '203.0.113.1',
      })),
    })
    const w = mount(DashboardView, { global })
    await flushPromises()
    const table = w.findComponent(RecordsTable)
    expect(w.findAll('.records-table tbody tr')).toHaveLength(200)
    const rendered = table.vm.$.subTree
    settingsAPI.apiGetHubNotices.mockResolvedValue({
      notices: [{ id: 'n1', kind: 'info', level: 'warning', title: 'Maintenance', message: 'Tonight', created_at: '2026-01-01T00:00:00Z' }],
    })
    await useHubMessages().refreshLocalNotices()
    await flushPromises()
    expect(w.find('.notice-bar').exists()).toBe(true)
    expect(table.vm.$.subTree).toBe(rendered)
    w.unmount()
  })
})

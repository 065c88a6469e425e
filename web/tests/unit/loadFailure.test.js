// Every screen that lists something: a failed load shows the error with a
// way to try again, and never the prompts of an empty list.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { i18n } from '../../src/i18n/index.js'
import { APIError } from '../../src/api/request.js'

vi.mock('../../src/api/index.js', () => ({
  apiGetHealth: vi.fn(),
  apiApplyReconcile: vi.fn(),
  apiPreviewReconcile: vi.fn(),
}))
vi.mock('../../src/api/zones.js', () => ({ apiListZones: vi.fn() }))
vi.mock('../../src/api/providers.js', () => ({ apiListProviders: vi.fn() }))
vi.mock('../../src/api/nodeRecords.js', () => ({ apiListNodesPage: vi.fn(), apiListNodePublications: vi.fn() }))
vi.mock('../../src/api/ddnsRecords.js', () => ({ apiListDDNSRecords: vi.fn() }))
vi.mock('../../src/api/sources.js', () => ({ apiListSources: vi.fn() }))
vi.mock('../../src/api/audit.js', () => ({ apiListAuditEvents: vi.fn() }))
vi.mock('../../src/api/settings.js', () => ({
  apiGetHubLeases: vi.fn(),
  apiGetHubAnnouncements: vi.fn(),
  apiGetHubNotices: vi.fn(),
  apiDismissHubNotice: vi.fn(),
}))
vi.mock('vue-router', () => ({ useRoute: () => ({ query: {} }), useRouter: () => ({ replace: vi.fn() }) }))

const api = {
  ...(await import('../../src/api/index.js')),
  ...(await import('../../src/api/zones.js')),
  ...(await import('../../src/api/providers.js')),
  ...(await import('../../src/api/nodeRecords.js')),
  ...(await import('../../src/api/ddnsRecords.js')),
  ...(await import('../../src/api/sources.js')),
  ...(await import('../../src/api/audit.js')),
  ...(await import('../../src/api/settings.js')),
}
const { default: DashboardView } = await import('../../src/views/DashboardView.vue')
const { default: NodesView } = await import('../../src/views/NodesView.vue')
const { default: DDNSRecordsView } = await import('../../src/views/DDNSRecordsView.vue')
const { default: ZonesView } = await import('../../src/views/ZonesView.vue')
const { default: AuditView } = await import('../../src/views/AuditView.vue')

const global = { plugins: [i18n], stubs: { 'router-link': true } }
const t = (key) => i18n.global.t(key)
const unreachable = () => new APIError({ message: 'Unable to reach the backend.', status: 0, code: 'NETWORK_UNREACHABLE' })

const provider = { id: 'p1', name: 'Main', type: 'cloudflare', enabled: true }
const zone = { id: 'z1', provider_id: 'p1', name: 'example.com', record_prefix: '', default_ttl: 300, enabled: true }
const network = { id: 's1', type: 'tailscale', name: 'Tailscale', enabled: true, auth_mode: 'local_cli' }
const wan = { id: 's2', type: 'wan-ip', name: 'Home', enabled: true, capabilities: ['public_address'] }
const node = { id: 'n1', hostname: 'laptop', ipv4: '100.64.0.1', online: true, source_id: 's1' }
const record = {
  id: 'r1', zone_id: 'z1', source_id: 's2', record_name: 'home.example.com', record_type: 'A', enabled: true,
  current_ip: '203.0.113.7',
}
const event = { id: 'e1', occurred_at: '2025-01-31T08:00:00Z', action: 'login', resource: 'source', result: 'succeeded' }

// What every screen reads when all goes well.
function answerEverything() {
  api.apiGetHealth.mockResolvedValue({})
  api.apiListZones.mockResolvedValue({ zones: [zone] })
  api.apiListProviders.mockResolvedValue({ providers: [provider] })
  api.apiListSources.mockResolvedValue({ sources: [network, wan] })
  api.apiListNodesPage.mockResolvedValue({ nodes: [node], total: 1 })
  api.apiListNodePublications.mockResolvedValue({ records: [] })
  api.apiListDDNSRecords.mockResolvedValue({ records: [record] })
  api.apiListAuditEvents.mockResolvedValue({ events: [event], total: 1 })
  api.apiGetHubLeases.mockResolvedValue({ leases: [] })
  api.apiGetHubAnnouncements.mockResolvedValue({ announcements: [] })
  api.apiGetHubNotices.mockResolvedValue({ notices: [] })
}

beforeEach(() => {
  vi.clearAllMocks()
  i18n.global.locale.value = 'en'
  document.body.innerHTML = ''
  answerEverything()
})

const screens = [
  {
    name: 'dashboard, zones failing',
    component: DashboardView,
    failing: ['apiListZones'],
    // The records that did load are listed beside the failure.
    partial: true,
    prompts: ['dashboard.onboarding.title', 'dashboard.records.empty'],
    loaded: (w) => w.find('[data-row="ddns:r1"]').exists(),
  },
  {
    name: 'dashboard, records failing',
    component: DashboardView,
    failing: ['apiListDDNSRecords', 'apiListNodePublications'],
    prompts: ['dashboard.onboarding.title', 'dashboard.records.empty'],
    loaded: (w) => w.find('[data-row="ddns:r1"]').exists(),
  },
  {
    name: 'devices, networks failing',
    component: NodesView,
    failing: ['apiListSources'],
    prompts: ['nodes.empty.noSource', 'nodes.empty.noDevices', 'nodes.actions.connectTailscale'],
    loaded: (w) => w.find('.node-row').exists(),
  },
  {
    name: 'devices, device page failing',
    component: NodesView,
    failing: ['apiListNodesPage'],
    prompts: ['nodes.empty.noSource', 'nodes.empty.noDevices', 'nodes.empty.noMatchingDevices'],
    loaded: (w) => w.find('.node-row').exists(),
  },
  {
    name: 'DDNS records',
    component: DDNSRecordsView,
    failing: ['apiListDDNSRecords'],
    prompts: ['ddns.empty.noZones', 'ddns.empty.noRecords', 'ddns.empty.goAddZone'],
    loaded: (w) => w.find('.ddns-row').exists(),
  },
  {
    name: 'domains',
    component: ZonesView,
    failing: ['apiListZones'],
    prompts: ['zones.empty.zones', 'zones.actions.claimFreeSubdomain'],
    loaded: (w) => w.find('[data-zone="example.com"]').exists(),
  },
  {
    name: 'providers',
    component: ZonesView,
    failing: ['apiListProviders'],
    tab: 1,
    prompts: ['zones.empty.providers', 'zones.actions.addDomainAndProvider'],
    loaded: (w) => w.find('[data-provider="Main"]').exists(),
  },
  {
    name: 'sync logs',
    component: AuditView,
    failing: ['apiListAuditEvents'],
    prompts: ['audit.empty'],
    loaded: (w) => w.find('.audit-row').exists(),
  },
]

describe.each(screens)('$name', ({ component, failing, prompts, tab, loaded, partial }) => {
  it('shows the failure with a retry instead of the empty prompts, and the list after the retry', async () => {
    for (const call of failing) api[call].mockRejectedValue(unreachable())
    const w = mount(component, { global, attachTo: document.body })
    await flushPromises()
    if (tab !== undefined) {
      await w.findAll('.toolbar [role=tab]')[tab].trigger('click')
      await flushPromises()
    }
    const text = w.text()
    for (const key of prompts) expect(text, key).not.toContain(t(key))
    const failure = w.find('.load-failure')
    expect(failure.exists()).toBe(true)
    expect(failure.attributes('role')).toBe('alert')
    expect(failure.text()).toContain(t('errors.NETWORK_UNREACHABLE'))
    expect(loaded(w)).toBe(Boolean(partial))
    i18n.global.locale.value = 'zh-CN'
    await flushPromises()
    expect(w.find('.load-failure').text()).toContain(i18n.global.t('errors.NETWORK_UNREACHABLE'))
    i18n.global.locale.value = 'en'
    await flushPromises()

    answerEverything()
    await failure.find('button.load-retry').trigger('click')
    await flushPromises()
    expect(w.find('.load-failure').exists()).toBe(false)
    expect(loaded(w)).toBe(true)
    w.unmount()
  })
})

import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { i18n } from '../../src/i18n/index.js'
import { APIError } from '../../src/api/request.js'

vi.mock('../../src/api/nodeRecords.js', () => ({
  apiListNodesPage: vi.fn(),
  apiListNodePublications: vi.fn(),
  apiCreateNodePublication: vi.fn(),
  apiUpdateNodePublication: vi.fn(),
  apiDeleteNodePublication: vi.fn(),
}))
vi.mock('../../src/api/sources.js', () => ({
  apiListSources: vi.fn(),
  apiSyncSourceNow: vi.fn(),
  apiGetLocalTailscale: vi.fn(),
  apiCreateTailscaleSource: vi.fn(),
  apiUpdateSource: vi.fn(),
  apiDeleteSource: vi.fn(),
}))
vi.mock('../../src/api/zones.js', () => ({ apiListZones: vi.fn() }))
vi.mock('../../src/api/settings.js', () => ({ apiGetHubLeases: vi.fn() }))
vi.mock('../../src/api/index.js', () => ({ apiApplyReconcile: vi.fn() }))

const nodesAPI = await import('../../src/api/nodeRecords.js')
const sourcesAPI = await import('../../src/api/sources.js')
const zonesAPI = await import('../../src/api/zones.js')
const settingsAPI = await import('../../src/api/settings.js')
const indexAPI = await import('../../src/api/index.js')
const { default: NodesView } = await import('../../src/views/NodesView.vue')
const { default: BatchDialog } = await import('../../src/components/nodes/BatchDialog.vue')
const { default: NetworkDialog } = await import('../../src/components/nodes/NetworkDialog.vue')

const global = { plugins: [i18n], stubs: { 'router-link': true } }
const network = { id: 's1', type: 'tailscale', name: 'Tailscale', enabled: true, auth_mode: 'local_cli' }
const zone = { id: 'z1', name: 'example.com', record_prefix: '', enabled: true }
const node = { id: 'n1', hostname: 'laptop', ipv4: '100.64.0.1', ipv6: '', online: true, source_id: 's1' }

beforeEach(() => {
  vi.clearAllMocks()
  vi.useRealTimers()
  i18n.global.locale.value = 'en'
  document.body.innerHTML = ''
  sourcesAPI.apiListSources.mockResolvedValue({ sources: [network] })
  zonesAPI.apiListZones.mockResolvedValue({ zones: [zone] })
  nodesAPI.apiListNodesPage.mockResolvedValue({ nodes: [node], total: 1 })
  nodesAPI.apiListNodePublications.mockResolvedValue({ records: [] })
  settingsAPI.apiGetHubLeases.mockResolvedValue({ leases: [] })
  indexAPI.apiApplyReconcile.mockResolvedValue({ status: 'succeeded', error_count: 0 })
})

describe('devices screen', () => {
  it('searches once, 200 ms after the last key press, on page 1', async () => {
    vi.useFakeTimers()
    const w = mount(NodesView, { global })
    await flushPromises()
    nodesAPI.apiListNodesPage.mockClear()
    const input = w.find('.search-input')
    for (const text of ['l', 'la', 'lap']) {
      await input.setValue(text)
      vi.advanceTimersByTime(150)
    }
    expect(nodesAPI.apiListNodesPage).not.toHaveBeenCalled()
    vi.advanceTimersByTime(60)
    await flushPromises()
    expect(nodesAPI.apiListNodesPage).toHaveBeenCalledTimes(1)
    expect(nodesAPI.apiListNodesPage).toHaveBeenCalledWith({ limit: 20, offset: 0, search: 'lap' })
    w.unmount()
  })

  it('switching on creates an automatic A publication and switching off deletes it', async () => {
    nodesAPI.apiCreateNodePublication.mockResolvedValue({ id: 'p1' })
    const w = mount(NodesView, { global })
    await flushPromises()
    await w.find('.node-row .toggle').trigger('click')
    await flushPromises()
    expect(nodesAPI.apiCreateNodePublication).toHaveBeenCalledWith({
      node_id: 'n1', zone_id: 'z1', mode: 'automatic', record_name: '', record_type: 'A', ttl: 0, enabled: true,
    })
    expect(indexAPI.apiApplyReconcile).toHaveBeenCalledWith('', true, false)

    nodesAPI.apiListNodePublications.mockResolvedValue({
      records: [{ id: 'p1', node_id: 'n1', zone_id: 'z1', mode: 'automatic', record_type: 'A', enabled: true }],
    })
    window.dispatchEvent(new Event('tamrik:synced'))
    await flushPromises()
    expect(w.find('.chip').text()).toContain('laptop.example.com')
    await w.find('.node-row .toggle').trigger('click')
    await flushPromises()
    expect(nodesAPI.apiDeleteNodePublication).toHaveBeenCalledWith('p1')
    w.unmount()
  })

  it('keeps the switch off for a free zone that takes only public addresses', async () => {
    settingsAPI.apiGetHubLeases.mockResolvedValue({ leases: [{ zone_id: 'z1', target_ip_policy: 'public', max_records: 5 }] })
    const w = mount(NodesView, { global })
    await flushPromises()
    const toggle = w.find('.node-row .toggle')
    expect(toggle.attributes('disabled')).toBeDefined()
    expect(toggle.attributes('title')).toBe(i18n.global.t('nodes.switchTitle.freePublicOnly'))
    w.unmount()
  })
})

describe('bulk dialog', () => {
  it('enable all finishes the others and counts a quota refusal as skipped', async () => {
    const publications = ['p1', 'p2', 'p3'].map((id) => ({ id, zone_id: 'z1', node_id: id, enabled: false }))
    nodesAPI.apiUpdateNodePublication.mockImplementation(async (id) => {
      if (id === 'p2') {
        throw new APIError({
          message: 'conflict', status: 409, code: 'CONFLICT', requestID: 'r',
          detail: { kind: 'conflict', cause: 'DNS record quota exceeded: 免费域名记录数已达上限（2/2）' },
        })
      }
      return {}
    })
    const refresh = vi.fn().mockResolvedValue()
    const applied = vi.fn()
    const w = mount(BatchDialog, {
      props: { open: true, zones: [zone], publications, leases: [], refresh, applied },
      global,
      attachTo: document.body,
    })
    await flushPromises()
    const enableAll = [...document.querySelectorAll('.batch-summary .btn')][0]
    enableAll.click()
    await flushPromises()
    expect(nodesAPI.apiUpdateNodePublication.mock.calls.map((c) => c[0])).toEqual(['p1', 'p2', 'p3'])
    expect(document.querySelector('.form-error').textContent).toBe(
      i18n.global.t('nodes.batchModal.allQuotaSkipped', { count: 1 }),
    )
    expect(refresh).toHaveBeenCalled()
    expect(applied).toHaveBeenCalled()
    w.unmount()
  })
})

describe('network dialog', () => {
  it('Escape closes the removal confirmation first, then the dialog', async () => {
    sourcesAPI.apiGetLocalTailscale.mockResolvedValue({ available: true, running: true })
    const w = mount(NetworkDialog, {
      props: { open: true, source: network, networks: [network] },
      global,
      attachTo: document.body,
    })
    await flushPromises()
    document.querySelector('.modal-footer .footer-left').click()
    await flushPromises()
    expect(document.querySelector('[role=alertdialog]')).not.toBeNull()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.querySelector('[role=alertdialog]')).toBeNull()
    expect(w.emitted('close')).toBeUndefined()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('offers only OAuth and API key, OAuth chosen, when another network uses the local client', async () => {
    const w = mount(NetworkDialog, { props: { open: true, source: null, networks: [network] }, global, attachTo: document.body })
    await flushPromises()
    expect(sourcesAPI.apiGetLocalTailscale).not.toHaveBeenCalled()
    const tabs = [...document.querySelectorAll('[role=tab]')]
    expect(tabs[0].disabled).toBe(true)
    expect(tabs[1].getAttribute('aria-selected')).toBe('true')
    w.unmount()
  })
})

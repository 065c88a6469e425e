import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { i18n } from '../../src/i18n/index.js'
import { APIError } from '../../src/api/request.js'

vi.mock('../../src/api/ddnsRecords.js', () => ({
  apiListDDNSRecords: vi.fn(),
  apiCreateDDNSRecord: vi.fn(),
  apiUpdateDDNSRecord: vi.fn(),
  apiRefreshDDNSRecord: vi.fn(),
  apiDeleteDDNSRecord: vi.fn(),
}))
vi.mock('../../src/api/sources.js', () => ({
  apiListSources: vi.fn(),
  apiCreateSource: vi.fn(),
  apiSyncSourceNow: vi.fn(),
  apiUpdateSource: vi.fn(),
}))
vi.mock('../../src/api/zones.js', () => ({ apiListZones: vi.fn() }))
vi.mock('../../src/api/providers.js', () => ({ apiListProviders: vi.fn() }))
vi.mock('../../src/api/audit.js', () => ({ apiListAuditEvents: vi.fn() }))
vi.mock('../../src/api/index.js', () => ({ apiPreviewReconcile: vi.fn(), apiApplyReconcile: vi.fn() }))
vi.mock('../../src/api/settings.js', () => ({
  apiGetHubLeases: vi.fn(),
  apiGetHubAnnouncements: vi.fn(),
  apiGetHubNotices: vi.fn(),
  apiDismissHubNotice: vi.fn(),
}))

const ddnsAPI = await import('../../src/api/ddnsRecords.js')
const sourcesAPI = await import('../../src/api/sources.js')
const zonesAPI = await import('../../src/api/zones.js')
const providersAPI = await import('../../src/api/providers.js')
const auditAPI = await import('../../src/api/audit.js')
const { default: DDNSRecordsView } = await import('../../src/views/DDNSRecordsView.vue')
const { default: AuditView } = await import('../../src/views/AuditView.vue')
const { default: RecordTable } = await import('../../src/components/ddns/RecordTable.vue')
const { default: RowActionMenu } = await import('../../src/components/RowActionMenu.vue')

const global = { plugins: [i18n], stubs: { 'router-link': true } }

beforeEach(() => {
  vi.clearAllMocks()
  i18n.global.locale.value = 'en'
  document.body.innerHTML = ''
})

describe('DDNS records screen', () => {
  const zone = { id: 'z1', provider_id: 'p1', name: 'example.com', record_prefix: '', enabled: true }
  const wan = { id: 's1', type: 'wan-ip', capabilities: ['public_address'], public_address: {} }

  beforeEach(() => {
    ddnsAPI.apiListDDNSRecords.mockResolvedValue({ records: [] })
    sourcesAPI.apiListSources.mockResolvedValue({ sources: [wan] })
    zonesAPI.apiListZones.mockResolvedValue({ zones: [zone] })
    providersAPI.apiListProviders.mockResolvedValue({ providers: [{ id: 'p1', type: 'cloudflare', enabled: true }] })
  })

  async function openAddDialog() {
    const w = mount(DDNSRecordsView, { global, attachTo: document.body })
    await flushPromises()
    await w.find('.header-actions .btn-primary').trigger('click')
    await flushPromises()
    return w
  }

  it('sends "@" as the zone base', async () => {
    ddnsAPI.apiCreateDDNSRecord.mockResolvedValue({ id: 'r1', source_id: 's1' })
    ddnsAPI.apiRefreshDDNSRecord.mockResolvedValue({})
    const w = await openAddDialog()
    const host = document.querySelector('#ddns-host')
    host.value = '@'
    host.dispatchEvent(new Event('input'))
    document.querySelector('#ddns-form').dispatchEvent(new Event('submit'))
    await flushPromises()
    expect(ddnsAPI.apiCreateDDNSRecord).toHaveBeenCalledWith({
      source_id: 's1', zone_id: 'z1', record_name: 'example.com', record_type: 'A', ttl: 0, enabled: true,
    })
    expect(ddnsAPI.apiRefreshDDNSRecord).toHaveBeenCalledWith('r1')
    w.unmount()
  })

  it('keeps editing the created record when the immediate update fails', async () => {
    ddnsAPI.apiCreateDDNSRecord.mockResolvedValue({ id: 'r1', source_id: 's1' })
    ddnsAPI.apiRefreshDDNSRecord.mockRejectedValueOnce(
      new APIError({ message: 'conflict', status: 409, code: 'CONFLICT', requestID: 'x' }),
    )
    const w = await openAddDialog()
    const host = document.querySelector('#ddns-host')
    host.value = 'home'
    host.dispatchEvent(new Event('input'))
    document.querySelector('#ddns-form').dispatchEvent(new Event('submit'))
    await flushPromises()
    expect(document.querySelector('.modal-header h2').textContent).toBe('Edit DDNS Record')
    expect(document.querySelector('#ddns-form .form-error').textContent).toBe(
      i18n.global.t('errors.CONFLICT'),
    )

    ddnsAPI.apiUpdateDDNSRecord.mockResolvedValue({ id: 'r1' })
    ddnsAPI.apiRefreshDDNSRecord.mockResolvedValue({})
    document.querySelector('#ddns-form').dispatchEvent(new Event('submit'))
    await flushPromises()
    expect(ddnsAPI.apiCreateDDNSRecord).toHaveBeenCalledTimes(1)
    expect(ddnsAPI.apiUpdateDDNSRecord).toHaveBeenCalledWith('r1', {
      record_name: 'home', record_type: 'A', ttl: 0, enabled: true,
    })
    expect(document.querySelector('#ddns-form')).toBeNull()
    w.unmount()
  })

  it('leaves the table alone while the dialog opens and is typed in', async () => {
    ddnsAPI.apiListDDNSRecords.mockResolvedValue({
      records: Array.from({ length: 200 }, (_, i) => ({
        id: `r${i}`, zone_id: 'z1', source_id: 's1', record_name: `h${i}.example.com`, record_type: 'A', enabled: true,
      })),
    })
    const w = mount(DDNSRecordsView, { global, attachTo: document.body })
    await flushPromises()
    const table = w.findComponent(RecordTable)
    expect(w.findAll('.ddns-row')).toHaveLength(200)
    const rendered = table.vm.$.subTree
    const rows = table.props('rows')
    const menus = w.findAllComponents(RowActionMenu)
    const menusRendered = [menus[0], menus[199]].map((m) => m.vm.$.subTree)
    await w.find('.header-actions .btn-primary').trigger('click')
    await flushPromises()
    const host = document.querySelector('#ddns-host')
    host.value = 'typed'
    host.dispatchEvent(new Event('input'))
    await flushPromises()
    expect(document.querySelector('#ddns-form')).not.toBeNull()
    expect(table.vm.$.subTree).toBe(rendered)
    expect(table.props('rows')).toBe(rows)
    expect(menus[0].vm.$.subTree).toBe(menusRendered[0])
    expect(menus[199].vm.$.subTree).toBe(menusRendered[1])
    w.unmount()
  })

  it('switching a record off sends only enabled false and no update', async () => {
    ddnsAPI.apiListDDNSRecords.mockResolvedValue({
      records: [{ id: 'r1', zone_id: 'z1', source_id: 's1', record_name: 'a.example.com', record_type: 'A', enabled: true }],
    })
    ddnsAPI.apiUpdateDDNSRecord.mockResolvedValue({})
    const w = mount(DDNSRecordsView, { global, attachTo: document.body })
    await flushPromises()
    await w.find('.ddns-row .toggle').trigger('click')
    await flushPromises()
    expect(ddnsAPI.apiUpdateDDNSRecord).toHaveBeenCalledWith('r1', { enabled: false })
    expect(ddnsAPI.apiRefreshDDNSRecord).not.toHaveBeenCalled()
    w.unmount()
  })
})

describe('audit screen', () => {
  const event = (id) => ({ id, occurred_at: '2025-01-31T08:00:00Z', action: 'login', resource: 'reconcile', result: 'succeeded' })

  it('keeps the rows shown when a load fails', async () => {
    auditAPI.apiListAuditEvents.mockResolvedValueOnce({ events: [event('e1'), event('e2')], total: 2 })
    const w = mount(AuditView, { global, attachTo: document.body })
    await flushPromises()
    expect(w.findAll('.audit-row')).toHaveLength(2)

    auditAPI.apiListAuditEvents.mockRejectedValueOnce(
      new APIError({ message: 'Unable to reach the backend.', code: 'NETWORK_UNREACHABLE' }),
    )
    await w.find('.header-actions .btn:last-child').trigger('click')
    await flushPromises()
    expect(w.findAll('.audit-row')).toHaveLength(2)
    expect(w.find('.banner-danger').text()).toContain(i18n.global.t('errors.NETWORK_UNREACHABLE'))
    w.unmount()
  })

  it('returns to page 1 when the category changes', async () => {
    auditAPI.apiListAuditEvents.mockResolvedValue({ events: [event('e1')], total: 41 })
    const w = mount(AuditView, { global, attachTo: document.body })
    await flushPromises()
    await w.findAll('.pager .btn')[1].trigger('click')
    await flushPromises()
    await w.findAll('.pager .btn')[1].trigger('click')
    await flushPromises()
    expect(auditAPI.apiListAuditEvents).toHaveBeenLastCalledWith({ limit: 20, offset: 40 })
    await w.find('select').setValue('zone')
    await flushPromises()
    expect(auditAPI.apiListAuditEvents).toHaveBeenLastCalledWith({ resource: 'zone', limit: 20, offset: 0 })
    w.unmount()
  })
})

describe('DDNS row failures', () => {
  it('keep the failure in the banner after the reload', async () => {
    sourcesAPI.apiListSources.mockResolvedValue({ sources: [] })
    zonesAPI.apiListZones.mockResolvedValue({ zones: [{ id: 'z1', provider_id: 'p1', name: 'example.com', enabled: true }] })
    providersAPI.apiListProviders.mockResolvedValue({ providers: [{ id: 'p1', type: 'cloudflare', enabled: true }] })
    ddnsAPI.apiListDDNSRecords.mockResolvedValue({
      records: [{ id: 'r1', zone_id: 'z1', source_id: 's1', record_name: 'a.example.com', record_type: 'A', enabled: false }],
    })
    ddnsAPI.apiUpdateDDNSRecord.mockRejectedValue(
      new APIError({ message: 'bad', status: 400, code: 'VALIDATION_ERROR', requestID: 'x' }),
    )
    const w = mount(DDNSRecordsView, { global, attachTo: document.body })
    await flushPromises()
    await w.find('.ddns-row .toggle').trigger('click')
    await flushPromises()
    expect(ddnsAPI.apiListDDNSRecords).toHaveBeenCalledTimes(2)
    expect(w.find('.banner-danger').text()).toContain(i18n.global.t('errors.VALIDATION_ERROR'))
    w.unmount()
  })
})

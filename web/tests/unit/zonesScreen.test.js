import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { i18n } from '../../src/i18n/index.js'

vi.mock('vue-router', () => ({
  useRoute: () => ({ query: {} }),
  useRouter: () => ({ replace: vi.fn() }),
}))
vi.mock('../../src/api/zones.js', () => ({
  apiCreateDNSZone: vi.fn(),
  apiDeleteZone: vi.fn(),
  apiForceDeleteZoneRecord: vi.fn(),
  apiListManagedRecords: vi.fn(),
  apiListZones: vi.fn(),
  apiUpdateZone: vi.fn(),
}))
vi.mock('../../src/api/providers.js', () => ({
  apiCreateProvider: vi.fn(),
  apiDeleteProvider: vi.fn(),
  apiListProviders: vi.fn(),
  apiPreviewProviderDeletion: vi.fn(),
  apiTestProvider: vi.fn(),
  apiUpdateProvider: vi.fn(),
}))
vi.mock('../../src/api/settings.js', () => ({
  apiClaimFreeSubdomain: vi.fn(),
  apiGetHubCatalog: vi.fn(),
  apiGetHubLeases: vi.fn(),
  apiImportFreeSubdomain: vi.fn(),
}))
vi.mock('../../src/api/nodeRecords.js', () => ({
  apiCreateNodePublication: vi.fn(),
  apiDeleteNodePublication: vi.fn(),
  apiListNodePublications: vi.fn(),
  apiListNodesPage: vi.fn(),
  apiUpdateNodePublication: vi.fn(),
}))
vi.mock('../../src/api/sources.js', () => ({ apiListSources: vi.fn() }))
vi.mock('../../src/api/index.js', () => ({ apiApplyReconcile: vi.fn() }))

const zonesAPI = await import('../../src/api/zones.js')
const providersAPI = await import('../../src/api/providers.js')
const { default: ZonesView } = await import('../../src/views/ZonesView.vue')

const global = { plugins: [i18n], stubs: { 'router-link': true } }
const pressEscape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))

beforeEach(() => {
  vi.clearAllMocks()
  i18n.global.locale.value = 'en'
  document.body.innerHTML = ''
  zonesAPI.apiListZones.mockResolvedValue({ zones: [] })
  providersAPI.apiListProviders.mockResolvedValue({ providers: [] })
})

describe('domains screen', () => {
  it('Escape leaves the add-domain dialog open while it saves, and closes it after', async () => {
    let finish
    providersAPI.apiCreateProvider.mockReturnValue(new Promise((ok) => (finish = ok)))
    const w = mount(ZonesView, { global, attachTo: document.body })
    await flushPromises()
    await w.find('.header-actions .btn-primary').trigger('click')
    const input = (id) => document.getElementById(id)
    for (const [id, value] of [['zone-root', 'example.com'], ['zone-provider-id', 'AKID'], ['zone-provider-secret', 'SECRET']]) {
      input(id).value = value
      input(id).dispatchEvent(new Event('input'))
    }
    document.getElementById('zone-create-form').dispatchEvent(new Event('submit'))
    await flushPromises()
    expect(providersAPI.apiCreateProvider).toHaveBeenCalledTimes(1)

    pressEscape()
    await flushPromises()
    expect(document.getElementById('zone-create-form')).not.toBeNull()

    finish({ id: 'p1', created_zone: { id: 'z1' } })
    await flushPromises()
    expect(document.getElementById('zone-create-form')).toBeNull()

    await w.find('.header-actions .btn-primary').trigger('click')
    pressEscape()
    await flushPromises()
    expect(document.getElementById('zone-create-form')).toBeNull()
    w.unmount()
  })
})

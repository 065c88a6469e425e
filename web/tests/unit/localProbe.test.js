// The local Tailscale client probe as the wizard and the network dialog
// show it: one rule for both.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { i18n } from '../../src/i18n/index.js'
import { localProbeState } from '../../src/components/nodes/nodeRules.js'

vi.mock('../../src/api/sources.js', () => ({
  apiListSources: vi.fn(),
  apiGetLocalTailscale: vi.fn(),
  apiCreateSource: vi.fn(),
  apiCreateTailscaleSource: vi.fn(),
  apiSyncSourceNow: vi.fn(),
  apiUpdateSource: vi.fn(),
  apiDeleteSource: vi.fn(),
}))
vi.mock('../../src/api/providers.js', () => ({ apiListProviders: vi.fn(), apiCreateProvider: vi.fn() }))
vi.mock('../../src/api/zones.js', () => ({ apiListZones: vi.fn(), apiCreateDNSZone: vi.fn() }))
vi.mock('../../src/api/settings.js', () => ({
  apiGetHubCatalog: vi.fn(),
  apiGetHubLeases: vi.fn(),
  apiClaimFreeSubdomain: vi.fn(),
  apiGetHubAnnouncements: vi.fn(),
  apiGetHubNotices: vi.fn(),
  apiDismissHubNotice: vi.fn(),
}))

const sourcesAPI = await import('../../src/api/sources.js')
const providersAPI = await import('../../src/api/providers.js')
const zonesAPI = await import('../../src/api/zones.js')
const settingsAPI = await import('../../src/api/settings.js')
const { default: WizardFlowView } = await import('../../src/views/WizardFlowView.vue')
const { default: NetworkDialog } = await import('../../src/components/nodes/NetworkDialog.vue')

const global = { plugins: [i18n], stubs: { 'router-link': true } }

beforeEach(() => {
  vi.clearAllMocks()
  i18n.global.locale.value = 'en'
  document.body.innerHTML = ''
  sourcesAPI.apiListSources.mockResolvedValue({ sources: [] })
  providersAPI.apiListProviders.mockResolvedValue({ providers: [] })
  zonesAPI.apiListZones.mockResolvedValue({ zones: [] })
  settingsAPI.apiGetHubCatalog.mockResolvedValue({ domains: [] })
})

const installedButStopped = { available: true, running: false, message: 'Tailscale is stopped.' }
const running = { available: true, running: true, self_hostname: 'desk', node_count: 3 }

describe('localProbeState', () => {
  it.each([
    ['nothing', null, { running: false, message: '' }],
    ['installed but stopped', installedButStopped, { running: false, message: 'Tailscale is stopped.' }],
    ['running with host and devices', running, { running: true, host: 'desk', count: 3 }],
    ['running with no device visible', { running: true, self_hostname: ' desk ', node_count: 0 }, { running: true, host: 'desk', count: 0 }],
    ['running without details', { running: true, hostname: 'old-name' }, { running: true, host: '', count: null }],
    ['running given as text', { available: true, running: 'true' }, { running: false, message: '' }],
  ])('%s', (_, result, want) => {
    expect(localProbeState(result)).toEqual(want)
  })
})

// The text each screen shows for a probe answer, English.
const cases = [
  {
    name: 'the wizard',
    mount: async () => {
      const w = mount(WizardFlowView, { props: { flow: 'tailscale' }, global, attachTo: document.body })
      await flushPromises()
      return w
    },
    running: 'Local Tailscale is running (this device: desk), 3 device(s) visible. Click "Next" to connect without credentials.',
    stopped: 'Tailscale is stopped.',
  },
  {
    name: 'the network dialog',
    mount: async () => {
      const w = mount(NetworkDialog, { props: { open: true, source: null, networks: [] }, global, attachTo: document.body })
      await flushPromises()
      return w
    },
    running: 'Local Tailscale client detected and running (host: desk), 3 device(s) visible. No key required and never expires.',
    stopped: 'Tailscale is stopped.',
  },
]

describe.each(cases)('$name', ({ mount: open, running: runningText, stopped }) => {
  it('shows a running client with its own host name', async () => {
    sourcesAPI.apiGetLocalTailscale.mockResolvedValue(running)
    const w = await open()
    const box = document.querySelector('.banner-success')
    expect(box?.textContent.replace(/\s+/g, ' ').trim()).toBe(runningText)
    expect(box.querySelector('b, strong').textContent).toBe('desk')
    w.unmount()
  })

  it('warns about a client that is installed but stopped', async () => {
    sourcesAPI.apiGetLocalTailscale.mockResolvedValue(installedButStopped)
    const w = await open()
    expect(document.querySelector('.banner-success')).toBeNull()
    expect(document.querySelector('.banner-warning').textContent).toContain(stopped)
    w.unmount()
  })

  it('says that the backend cannot be reached instead of judging the client, and retries', async () => {
    const { APIError } = await import('../../src/api/request.js')
    sourcesAPI.apiGetLocalTailscale.mockRejectedValueOnce(
      new APIError({ message: 'network', status: 0, code: 'NETWORK_UNREACHABLE' }),
    )
    const w = await open()
    const failed = document.querySelector('.probe-failed')
    expect(failed?.textContent).toContain('Unable to reach the backend.')
    expect(document.body.textContent).not.toContain('No running local Tailscale client detected.')
    // The local tab stays open with its retry.
    sourcesAPI.apiGetLocalTailscale.mockResolvedValueOnce(running)
    failed.querySelector('.reprobe').click()
    await flushPromises()
    expect(document.querySelector('.probe-failed')).toBeNull()
    expect(document.querySelector('.banner-success')).not.toBeNull()
    w.unmount()
  })
})

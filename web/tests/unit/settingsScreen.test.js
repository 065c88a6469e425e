import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { i18n } from '../../src/i18n/index.js'
import { APIError } from '../../src/api/request.js'

vi.mock('../../src/api/settings.js', () => ({
  apiGetSettings: vi.fn(),
  apiUpdateSettings: vi.fn(),
  apiTestProxySettings: vi.fn(),
  apiProbeWanIP: vi.fn(),
  apiGetStartupMode: vi.fn(),
  apiSetStartupMode: vi.fn(),
  apiGetWebAccess: vi.fn(),
  apiUpdateWebAccess: vi.fn(),
}))
vi.mock('../../src/api/sources.js', () => ({
  apiListSources: vi.fn(),
  apiCreateSource: vi.fn(),
  apiUpdateSource: vi.fn(),
  apiSyncSourceNow: vi.fn(),
}))
vi.mock('../../src/api/index.js', () => ({
  apiGetUpdateStatus: vi.fn(),
  apiCheckForUpdates: vi.fn(),
}))

const settingsAPI = await import('../../src/api/settings.js')
const sourcesAPI = await import('../../src/api/sources.js')
const indexAPI = await import('../../src/api/index.js')
const { default: SettingsView } = await import('../../src/views/SettingsView.vue')

const global = { plugins: [i18n] }
const stored = {
  proxy_mode: 'system', proxy_url: '', ddns_bypass_proxy: true, request_timeout_seconds: 15,
  sync_interval_seconds: 45, telemetry_enabled: true,
}

beforeEach(() => {
  vi.clearAllMocks()
  i18n.global.locale.value = 'en'
  document.body.innerHTML = ''
  settingsAPI.apiGetSettings.mockResolvedValue(stored)
  settingsAPI.apiGetStartupMode.mockResolvedValue({ supported: false, platform: 'linux', data_dir: '.' })
  settingsAPI.apiGetWebAccess.mockResolvedValue({
    enabled: true, listen_addr: '0.0.0.0:18080', protect_local: true, has_password: true, suggested_hosts: ['10.0.0.2'],
  })
  sourcesAPI.apiListSources.mockResolvedValue({ sources: [] })
  indexAPI.apiGetUpdateStatus.mockResolvedValue({ state: 'unsupported', enabled: false })
})

const intervalSelect = (w) => w.find('select[aria-label="Background Auto-Sync Interval"]')

describe('settings screen', () => {
  it('keeps a 45 s interval as a custom choice and shows it again after a failed save', async () => {
    const w = mount(SettingsView, { global })
    await flushPromises()
    const select = intervalSelect(w)
    expect(select.findAll('option')).toHaveLength(8)
    expect(select.findAll('option')[7].text()).toBe('45s (Custom)')
    expect(select.element.value).toBe('45')
    settingsAPI.apiUpdateSettings.mockRejectedValueOnce(
      new APIError({ message: 'bad', status: 400, code: 'VALIDATION_ERROR', requestID: 'r' }),
    )
    await select.setValue('600')
    await flushPromises()
    expect(settingsAPI.apiUpdateSettings).toHaveBeenCalledWith({ sync_interval_seconds: 600 })
    expect(select.element.value).toBe('45')
    expect(w.find('.banner-danger').text()).toContain(i18n.global.t('errors.VALIDATION_ERROR'))
    w.unmount()
  })

  it('saves nothing for the custom proxy without an address, then the address on Enter', async () => {
    settingsAPI.apiUpdateSettings.mockResolvedValue({ ...stored, proxy_mode: 'custom', proxy_url: 'http://127.0.0.1:7890' })
    const w = mount(SettingsView, { global })
    await flushPromises()
    const custom = w.findAll('[role=tab]').find((b) => b.text() === 'Custom Proxy')
    await custom.trigger('click')
    await flushPromises()
    expect(settingsAPI.apiUpdateSettings).not.toHaveBeenCalled()
    const input = w.find('.custom-proxy input')
    await input.setValue(' http://127.0.0.1:7890 ')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(settingsAPI.apiUpdateSettings).toHaveBeenCalledWith({ proxy_mode: 'custom', proxy_url: 'http://127.0.0.1:7890' })
    w.unmount()
  })

  it('clearing the password also turns remote access and local protection off', async () => {
    settingsAPI.apiUpdateWebAccess.mockResolvedValue({ enabled: false, listen_addr: '10.0.0.2:18080', protect_local: false, has_password: false })
    const w = mount(SettingsView, { global })
    await flushPromises()
    await w.findAll('.host-buttons button')[0].trigger('click')
    await w.find('#remote-access-pw').setValue('typed-but-ignored')
    const clear = w.findAll('button').find((b) => b.text() === 'Clear Password')
    await clear.trigger('click')
    await flushPromises()
    expect(settingsAPI.apiUpdateWebAccess).toHaveBeenCalledWith({
      enabled: false, listen_addr: '10.0.0.2:18080', protect_local: false, clear_password: true,
    })
    expect(w.find('.banner-success').text()).toBe(i18n.global.t('settings.webAccess.clearedMsg'))
    expect(w.find('#remote-access-pw').element.value).toBe('')
    w.unmount()
  })

  it.each([
    [
      'a validation refusal shows the server\'s reason after the generic text',
      new APIError({ message: '访问密码长度至少需要 6 位', status: 400, code: 'VALIDATION_ERROR', requestID: 'r' }),
      `${i18n.global.t('errors.VALIDATION_ERROR')}（访问密码长度至少需要 6 位）`,
    ],
    [
      'a listen failure shows the server\'s message',
      new APIError({ message: '监听地址 10.0.0.2:18080 已被占用，请更换端口', status: 409, code: 'LISTEN_FAILED', requestID: 'r' }),
      '监听地址 10.0.0.2:18080 已被占用，请更换端口',
    ],
  ])('a failed web-access save keeps the password and shows its error beside Save: %s', async (_, failure, text) => {
    const scrolled = []
    const scrollIntoView = Element.prototype.scrollIntoView
    Element.prototype.scrollIntoView = function () {
      scrolled.push(this)
    }
    try {
      settingsAPI.apiUpdateWebAccess.mockRejectedValueOnce(failure)
      const w = mount(SettingsView, { global, attachTo: document.body })
      await flushPromises()
      await w.find('#remote-access-pw').setValue('abc')
      const save = w.findAll('button').find((b) => b.text() === 'Save & Apply')
      await save.trigger('click')
      await flushPromises()
      expect(w.find('#remote-access-pw').element.value).toBe('abc')
      const error = w.find('.web-access-error')
      expect(error.text()).toBe(text)
      expect(error.attributes('role')).toBe('alert')
      expect(error.element.closest('.settings-group').contains(save.element)).toBe(true)
      expect(w.find('.banner-danger').exists()).toBe(false)
      expect(scrolled).toContain(error.element)

      // The next attempt clears the line; a success empties the field.
      settingsAPI.apiUpdateWebAccess.mockResolvedValueOnce({
        enabled: true, listen_addr: '0.0.0.0:18080', protect_local: true, has_password: true,
      })
      await w.find('#remote-access-pw').setValue('abcdef')
      await save.trigger('click')
      await flushPromises()
      expect(w.find('.web-access-error').exists()).toBe(false)
      expect(w.find('#remote-access-pw').element.value).toBe('')
      w.unmount()
    } finally {
      Element.prototype.scrollIntoView = scrollIntoView
    }
  })

  it('shows the daemon command on a build without the start-up registry', async () => {
    const w = mount(SettingsView, { global })
    await flushPromises()
    expect(w.text()).toContain('sudo quorel service install')
    expect(w.text()).toContain(i18n.global.t('settings.startup.daemonLabel'))
    w.unmount()
  })

  it('shows one failure of an unreadable backend, offers nothing to save, and clears it after a retry', async () => {
    const down = new APIError({ message: 'network', status: 0, code: 'NETWORK_UNREACHABLE' })
    settingsAPI.apiGetSettings.mockRejectedValueOnce(down)
    settingsAPI.apiGetWebAccess.mockRejectedValueOnce(down)
    settingsAPI.apiGetStartupMode.mockRejectedValueOnce(down)
    indexAPI.apiGetUpdateStatus.mockRejectedValueOnce(down)
    const w = mount(SettingsView, { global })
    await flushPromises()
    expect(w.findAll('[role=alert]')).toHaveLength(1)
    expect(w.find('.load-failure').exists()).toBe(true)
    expect(intervalSelect(w).exists()).toBe(false)
    expect(w.find('#remote-listen-addr').exists()).toBe(false)
    expect(w.find('.group-toggle').exists()).toBe(false)
    // The language stays choosable.
    expect(w.find('select[aria-label="Language"]').exists()).toBe(true)

    await w.find('.load-retry').trigger('click')
    await flushPromises()
    expect(w.findAll('[role=alert]')).toHaveLength(0)
    expect(intervalSelect(w).element.value).toBe('45')
    expect(w.find('#remote-listen-addr').element.value).toBe('0.0.0.0:18080')
    expect(indexAPI.apiGetUpdateStatus).toHaveBeenCalledTimes(2)
    w.unmount()
  })
})

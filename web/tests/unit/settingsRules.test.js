import { describe, expect, it } from 'vitest'
import {
  buildProbeConfig,
  dataFilePath,
  DOMESTIC_TEMPLATE,
  intervalChoices,
  probeFormFromSource,
  probeResultText,
  proxyChange,
  settingsFromAnswer,
  startupBadge,
  timeoutChoices,
  wanSummary,
  webAccessBody,
  webAccessSavedMessage,
  withSuggestedHost,
} from '../../src/components/settings/settingsRules.js'

// Renders a key with its values so that tests can read what was chosen.
const t = (key, values) => (values ? `${key}${JSON.stringify(values)}` : key)

describe('choices', () => {
  it('keeps a stored 45 s interval as a custom choice', () => {
    const choices = intervalChoices(45)
    expect(choices).toHaveLength(8)
    expect(choices[7]).toEqual({
      value: 45, key: 'settings.syncIntervals.customSeconds', values: { seconds: 45 },
    })
  })

  it('adds nothing for a listed interval', () => {
    expect(intervalChoices(300)).toHaveLength(7)
  })

  it('offers no extra time-out', () => {
    expect(timeoutChoices().map((c) => c.value)).toEqual([10, 15, 30, 60])
  })
})

describe('settings answers and saves', () => {
  it('fills absent members with the defaults', () => {
    const got = settingsFromAnswer({ proxy_mode: 'direct', sync_interval_seconds: 45 })
    expect(got.proxy_mode).toBe('direct')
    expect(got.sync_interval_seconds).toBe(45)
    expect(got.telemetry_enabled).toBe(true)
    expect(got.detected_env_proxy).toBe('')
    expect(settingsFromAnswer({ telemetry_enabled: false }).telemetry_enabled).toBe(false)
  })

  it.each([
    ['custom with an empty address saves nothing', 'custom', '   ', null],
    ['custom with an address', 'custom', ' http://127.0.0.1:7890 ', {
      proxy_mode: 'custom', proxy_url: 'http://127.0.0.1:7890',
    }],
    ['direct keeps the address', 'direct', 'socks5://h:1', { proxy_mode: 'direct', proxy_url: 'socks5://h:1' }],
  ])('proxy: %s', (_, mode, url, want) => {
    expect(proxyChange(mode, url)).toEqual(want)
  })
})

describe('web access', () => {
  const form = { enabled: true, listenAddr: ' 127.0.0.2:18080 ', protectLocal: true, password: ' secret1 ' }

  it('clearing the password turns remote access and local protection off', () => {
    expect(webAccessBody(form, true)).toEqual({
      enabled: false, listen_addr: '127.0.0.2:18080', protect_local: false, clear_password: true,
    })
  })

  it('sends a new password only when typed', () => {
    expect(webAccessBody(form, false)).toEqual({
      enabled: true, listen_addr: '127.0.0.2:18080', protect_local: true, new_password: 'secret1',
    })
    expect(webAccessBody({ ...form, password: '  ', listenAddr: '' }, false)).toEqual({
      enabled: true, listen_addr: '0.0.0.0:18080', protect_local: true,
    })
  })

  it.each([
    ['192.168.1.5:9000', '10.0.0.2', '10.0.0.2:9000'],
    [':9000', '10.0.0.2', '10.0.0.2:18080'],
    ['192.168.1.5:', '10.0.0.2', '10.0.0.2:18080'],
    ['', '0.0.0.0', '0.0.0.0:18080'],
    ['  host:81  ', '127.0.0.2', '127.0.0.2:81'],
  ])('field %j with host %s gives %s', (field, host, want) => {
    expect(withSuggestedHost(field, host)).toBe(want)
  })

  it.each([
    [{ enabled: true, listen_addr: '0.0.0.0:1', active_listen_addr: '127.0.0.2:1' }, true, 'settings.webAccess.clearedMsg', undefined],
    [{ enabled: true, listen_addr: '0.0.0.0:1', active_listen_addr: '127.0.0.2:1' }, false, 'settings.webAccess.startedMsg', { addr: '127.0.0.2:1' }],
    [{ enabled: true, listen_addr: '0.0.0.0:1' }, false, 'settings.webAccess.startedMsg', { addr: '0.0.0.0:1' }],
    [{ enabled: false }, false, 'settings.webAccess.savedMsg', undefined],
  ])('saved message of %j (clear %s)', (answer, clear, key, values) => {
    expect(webAccessSavedMessage(answer, clear)).toEqual(values ? { key, values } : { key })
  })
})

describe('start-up', () => {
  it.each([
    [{ data_dir: 'C:\\ProgramData\\Quorel\\', platform: 'windows' }, 'C:\\ProgramData\\Quorel\\data\\quorel.db'],
    [{ data_dir: '/var/lib/quorel//', platform: 'linux' }, '/var/lib/quorel/data/quorel.db'],
    [{ data_dir: '.', platform: 'windows' }, 'data/quorel.db'],
    [{ data_dir: '  ', platform: 'linux' }, 'data/quorel.db'],
    [{ platform: 'linux' }, 'data/quorel.db'],
  ])('data file of %j', (status, want) => {
    expect(dataFilePath(status)).toBe(want)
  })

  it.each([
    [{ runtime_role: 'service_remote', mode: 'user' }, 'green'],
    [{ mode: 'user' }, 'blue'],
    [{ mode: 'service' }, 'grey'],
  ])('badge of %j', (status, tone) => {
    expect(startupBadge(status).tone).toBe(tone)
  })
})

describe('probe summary', () => {
  it.each([
    ['no source', undefined, 'settings.wanSummary.defaultAll'],
    ['no configuration', { config: null }, 'settings.wanSummary.defaultAll'],
    ['built-in both', { config: { ipv4: { enabled: true }, ipv6: { enabled: true } } },
      'settings.wanSummary.builtinFamilies{"families":"IPv4 + IPv6"}'],
    ['built-in, none enabled', { config: { ipv4: { enabled: false }, ipv6: { enabled: false } } },
      'settings.wanSummary.disabled'],
    ['override with three IPv4 addresses, IPv6 off', {
      config: {
        ipv4: { enabled: true, override: true, api_urls: ['https://a', 'https://b', 'https://c'] },
        ipv6: { enabled: false },
      },
    }, 'settings.wanSummary.customOverride{"parts":"IPv4: https://asettings.wanSummary.backupSuffix{\\"count\\":2}"}'],
    ['override with an empty family', {
      config: { ipv4: { enabled: true, override: true, api_urls: ['https://a'] }, ipv6: { enabled: true } },
    }, 'settings.wanSummary.customOverride{"parts":"IPv4: https://a · settings.wanSummary.builtinFamily{\\"family\\":\\"IPv6\\"}"}'],
  ])('%s', (_, source, want) => {
    expect(wanSummary(source, t)).toBe(want)
  })
})

describe('probe dialog', () => {
  it('starts in built-in mode with the domestic template without a configuration', () => {
    const form = probeFormFromSource(undefined)
    expect(form.mode).toBe('builtin')
    expect(form.ipv4Enabled && form.ipv6Enabled).toBe(true)
    expect(form.ipv4Text).toBe(DOMESTIC_TEMPLATE.ipv4.join('\n'))
  })

  it('reads an override configuration', () => {
    const form = probeFormFromSource({
      config: { ipv4: { enabled: true, api_urls: ['https://a'] }, ipv6: { enabled: false } },
    })
    expect(form).toMatchObject({ mode: 'override', ipv4Enabled: true, ipv6Enabled: false, ipv4Text: 'https://a' })
    expect(form.ipv6Text).toBe(DOMESTIC_TEMPLATE.ipv6.join('\n'))
  })

  const form = (over) => ({
    mode: 'override', ipv4Enabled: true, ipv6Enabled: true, ipv4Text: 'https://a\n', ipv6Text: 'https://b', ...over,
  })
  it.each([
    ['no family', form({ ipv4Enabled: false, ipv6Enabled: false }), 'wanip.errNoFamily'],
    ['IPv4 checked before IPv6', form({ ipv4Text: ' \n\n ', ipv6Text: '' }), 'wanip.errIpv4Empty'],
    ['IPv6 empty', form({ ipv6Text: '\n' }), 'wanip.errIpv6Empty'],
    ['disabled family may be empty', form({ ipv6Enabled: false, ipv6Text: '' }), undefined],
  ])('validates: %s', (_, f, want) => {
    expect(buildProbeConfig(f).errorKey).toBe(want)
  })

  it('builds an override configuration of trimmed lines', () => {
    expect(buildProbeConfig(form({ ipv4Text: ' https://a \n\nhttps://c', ipv6Enabled: false })).config).toEqual({
      ipv4: { enabled: true, override: true, api_urls: ['https://a', 'https://c'] },
      ipv6: { enabled: false, override: false, api_urls: [] },
    })
  })

  it('builds a built-in configuration without addresses', () => {
    expect(buildProbeConfig(form({ mode: 'builtin', ipv6Enabled: false })).config).toEqual({
      ipv4: { enabled: true, override: false, api_urls: [] },
      ipv6: { enabled: false, override: false, api_urls: [] },
    })
  })

  it('writes the probe result', () => {
    expect(probeResultText({ ipv4: '1.2.3.4', ipv6: '2001:db8::1' })).toBe('IPv4 1.2.3.4 · IPv6 2001:db8::1')
    expect(probeResultText({ ipv6: '2001:db8::1' })).toBe('IPv6 2001:db8::1')
  })
})

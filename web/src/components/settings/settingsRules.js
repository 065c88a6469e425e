// Rules of the settings screen that need no component.
import { hasPublicAddress } from '../ddns/ddnsRules.js'

export const DEFAULT_LISTEN_ADDR = '0.0.0.0:18080'
const DEFAULT_PORT = '18080'

export const INTERVAL_CHOICES = [
  [60, 'settings.syncIntervals.m1'],
  [120, 'settings.syncIntervals.m2'],
  [300, 'settings.syncIntervals.m5Default'],
  [600, 'settings.syncIntervals.m10'],
  [900, 'settings.syncIntervals.m15'],
  [1800, 'settings.syncIntervals.m30'],
  [3600, 'settings.syncIntervals.h1'],
]

export const TIMEOUT_CHOICES = [
  [10, 'settings.timeouts.s10'],
  [15, 'settings.timeouts.s15Default'],
  [30, 'settings.timeouts.s30'],
  [60, 'settings.timeouts.s60'],
]

export const DEFAULT_SETTINGS = Object.freeze({
  proxy_mode: 'system',
  proxy_url: '',
  ddns_bypass_proxy: true,
  request_timeout_seconds: 15,
  sync_interval_seconds: 300,
  telemetry_enabled: true,
  detected_env_proxy: '',
})

// The interval choices as { value, key, values }; a stored value that is
// none of them is kept as one more, custom choice.
export function intervalChoices(stored) {
  const out = INTERVAL_CHOICES.map(([value, key]) => ({ value, key }))
  if (Number.isFinite(stored) && !INTERVAL_CHOICES.some(([v]) => v === stored)) {
    out.push({ value: stored, key: 'settings.syncIntervals.customSeconds', values: { seconds: stored } })
  }
  return out
}

export function timeoutChoices() {
  return TIMEOUT_CHOICES.map(([value, key]) => ({ value, key }))
}

// The settings as received, with the defaults for absent members.
export function settingsFromAnswer(answer, previous = DEFAULT_SETTINGS) {
  const next = { ...previous }
  for (const name of ['proxy_mode', 'proxy_url', 'ddns_bypass_proxy', 'request_timeout_seconds',
    'sync_interval_seconds']) {
    if (answer?.[name] !== undefined && answer[name] !== null) next[name] = answer[name]
  }
  next.detected_env_proxy = answer?.detected_env_proxy ?? ''
  if (answer && 'telemetry_enabled' in answer) next.telemetry_enabled = answer.telemetry_enabled !== false
  return next
}

// The change a proxy-mode choice saves, or null when it saves nothing
// (custom mode with an empty address).
export function proxyChange(mode, url) {
  const trimmed = (url ?? '').trim()
  if (mode === 'custom' && trimmed === '') return null
  return { proxy_mode: mode, proxy_url: trimmed }
}

// The listen address after choosing a suggested host: the host and the port
// of the field, or the default port when the field has none.
export function withSuggestedHost(field, host) {
  const text = (field ?? '').trim()
  const colon = text.lastIndexOf(':')
  const port = colon > 0 ? text.slice(colon + 1) : ''
  return `${host}:${port || DEFAULT_PORT}`
}

// The body of a web-access save.
export function webAccessBody(form, clear) {
  const body = {
    enabled: clear ? false : Boolean(form.enabled),
    listen_addr: (form.listenAddr ?? '').trim() || DEFAULT_LISTEN_ADDR,
    protect_local: clear ? false : Boolean(form.protectLocal),
  }
  const password = (form.password ?? '').trim()
  if (!clear && password) body.new_password = password
  if (clear) body.clear_password = true
  return body
}

// The success text of a web-access save as a catalogue key and values.
export function webAccessSavedMessage(answer, clear) {
  if (clear) return { key: 'settings.webAccess.clearedMsg' }
  if (answer?.enabled) {
    return {
      key: 'settings.webAccess.startedMsg',
      values: { addr: answer.active_listen_addr || answer.listen_addr },
    }
  }
  return { key: 'settings.webAccess.savedMsg' }
}

// Path of the local database file from the start-up status.
export function dataFilePath(status) {
  const dir = typeof status?.data_dir === 'string' ? status.data_dir.trim() : ''
  if (dir === '' || dir === '.') return 'data/quorel.db'
  const sep = status.platform === 'windows' ? '\\' : '/'
  return `${dir.replace(/[\\/]+$/, '')}${sep}data${sep}quorel.db`
}

// Badge colour and key of the start-up mode.
export function startupBadge(status) {
  if (status.runtime_role === 'service_remote') {
    return { tone: 'green', key: 'settings.startup.badgeServiceRemote' }
  }
  if (status.mode === 'user') return { tone: 'blue', key: 'settings.startup.badgeUser' }
  return { tone: 'grey', key: 'settings.startup.badgeDisabled' }
}

const MODE_SUFFIX = { service: 'Service', user: 'User', disabled: 'Disabled' }

export function startupDescKey(mode) {
  return `settings.startup.desc${MODE_SUFFIX[mode] ?? 'Disabled'}`
}

export function startupSwitchedKey(mode) {
  return `settings.startup.switched${MODE_SUFFIX[mode] ?? 'Disabled'}`
}

// The public-address source: the first source that measures one.
export function publicAddressSource(sources) {
  return (sources ?? []).find(hasPublicAddress)
}

const FAMILIES = [
  ['ipv4', 'IPv4'],
  ['ipv6', 'IPv6'],
]

const urlsOf = (family) => (Array.isArray(family?.api_urls) ? family.api_urls : [])
const isOverridden = (family) => Boolean(family?.override) || urlsOf(family).length > 0

// The one-line summary of a probe configuration; t translates keys.
export function wanSummary(source, t) {
  const config = source?.config
  if (!config || (!config.ipv4 && !config.ipv6)) return t('settings.wanSummary.defaultAll')
  const enabled = FAMILIES.filter(([k]) => config[k] && config[k].enabled !== false)
  if (enabled.length === 0) return t('settings.wanSummary.disabled')
  if (!FAMILIES.some(([k]) => isOverridden(config[k]))) {
    return t('settings.wanSummary.builtinFamilies', {
      families: enabled.map(([, name]) => name).join(' + '),
    })
  }
  const parts = enabled.map(([k, name]) => {
    const urls = urlsOf(config[k])
    if (urls.length === 0) return t('settings.wanSummary.builtinFamily', { family: name })
    const more = urls.length > 1 ? t('settings.wanSummary.backupSuffix', { count: urls.length - 1 }) : ''
    return `${name}: ${urls[0]}${more}`
  })
  return t('settings.wanSummary.customOverride', { parts: parts.join(' · ') })
}

// Address-echo endpoints that answer with the caller's address.
export const DOMESTIC_TEMPLATE = {
  ipv4: [
    'https://4.ipw.cn',
    'https://ipv4.ddnspod.com',
    'https://myip.ipip.net/ip',
    'https://ip.3322.net',
  ],
  ipv6: ['https://6.ipw.cn', 'https://ipv6.ddnspod.com', 'https://speed.neu6.edu.cn/getIP.php'],
}

export const GLOBAL_TEMPLATE = {
  ipv4: [
    'https://api.ipify.org',
    'https://ipv4.icanhazip.com',
    'https://v4.ident.me',
    'https://ipv4.seeip.org',
  ],
  ipv6: ['https://api6.ipify.org', 'https://ipv6.icanhazip.com', 'https://v6.ident.me'],
}

const lines = (list) => list.join('\n')

// The probe dialog's form for a source (or none).
export function probeFormFromSource(source) {
  const config = source?.config
  if (!config || (!config.ipv4 && !config.ipv6)) {
    return {
      mode: 'builtin',
      ipv4Enabled: true,
      ipv6Enabled: true,
      ipv4Text: lines(DOMESTIC_TEMPLATE.ipv4),
      ipv6Text: lines(DOMESTIC_TEMPLATE.ipv6),
    }
  }
  const override = FAMILIES.some(([k]) => isOverridden(config[k]))
  const text = (k) => {
    const urls = urlsOf(config[k])
    return lines(urls.length ? urls : DOMESTIC_TEMPLATE[k])
  }
  return {
    mode: override ? 'override' : 'builtin',
    ipv4Enabled: config.ipv4?.enabled !== false,
    ipv6Enabled: config.ipv6?.enabled !== false,
    ipv4Text: text('ipv4'),
    ipv6Text: text('ipv6'),
  }
}

const splitLines = (text) =>
  (text ?? '').split('\n').map((l) => l.trim()).filter((l) => l !== '')

// The probe configuration of the dialog's form: { config } or { errorKey }.
export function buildProbeConfig(form) {
  if (!form.ipv4Enabled && !form.ipv6Enabled) return { errorKey: 'wanip.errNoFamily' }
  if (form.mode !== 'override') {
    return {
      config: {
        ipv4: { enabled: form.ipv4Enabled, override: false, api_urls: [] },
        ipv6: { enabled: form.ipv6Enabled, override: false, api_urls: [] },
      },
    }
  }
  const v4 = splitLines(form.ipv4Text)
  const v6 = splitLines(form.ipv6Text)
  if (form.ipv4Enabled && v4.length === 0) return { errorKey: 'wanip.errIpv4Empty' }
  if (form.ipv6Enabled && v6.length === 0) return { errorKey: 'wanip.errIpv6Empty' }
  return {
    config: {
      ipv4: { enabled: form.ipv4Enabled, override: form.ipv4Enabled, api_urls: form.ipv4Enabled ? v4 : [] },
      ipv6: { enabled: form.ipv6Enabled, override: form.ipv6Enabled, api_urls: form.ipv6Enabled ? v6 : [] },
    },
  }
}

// The probe's success line after the fixed prefix.
export function probeResultText(result) {
  const parts = []
  if (result?.ipv4) parts.push(`IPv4 ${result.ipv4}`)
  if (result?.ipv6) parts.push(`IPv6 ${result.ipv6}`)
  return parts.join(' · ')
}

// Rules of the devices screen that need no component: names, record
// weights, free-zone limits and the ordered checks of the DNS switch.

export const PAGE_SIZE = 20

// Lease statuses in which a free zone takes no new record.
export const BLOCKED_STATUSES = ['suspended', 'root_disabled', 'invalid_token']

// The zone's record prefix, a dot and its name; the name alone without a
// prefix.
export function zoneBase(zone) {
  const prefix = zone?.record_prefix ?? ''
  return prefix ? `${prefix}.${zone.name}` : zone?.name ?? ''
}

// The label a device is published under unless it has a custom name.
export function defaultHostLabel(node) {
  const host = (node?.hostname ?? '').trim()
  if (host) return host.toLowerCase()
  const display = (node?.display_name ?? '').trim().split('.')[0]
  return (display || 'node').toLowerCase()
}

export function publishedName(node, zone, publication) {
  if (publication?.mode === 'custom' && publication.record_name) return publication.record_name
  return `${defaultHostLabel(node)}.${zoneBase(zone)}`
}

const hasBothFamilies = (node) => Boolean(node?.ipv4) && Boolean(node?.ipv6)

// How many records a device needs for a record type.
export function recordWeight(node, recordType) {
  return recordType === 'auto' && hasBothFamilies(node) ? 2 : 1
}

// The device's enabled publication in a zone, if any.
export function enabledPublication(publications, nodeID, zoneID) {
  return publications.find((p) => p.node_id === nodeID && p.zone_id === zoneID && p.enabled)
}

export function publicationIn(publications, nodeID, zoneID) {
  return publications.find((p) => p.node_id === nodeID && p.zone_id === zoneID)
}

export function leaseFor(leases, zoneID) {
  return leases.find((l) => l.zone_id === zoneID)
}

// Whether the device may be enabled in the zone with the record type. The
// checks run in order; the first that decides wins.
export function mayEnable({ lease, node, publications = [], zoneID, recordType = 'A' }) {
  if (!lease) return true
  if (lease.target_ip_policy === 'public') return false
  if (!(lease.max_records > 0)) return true
  if (BLOCKED_STATUSES.includes(lease.status)) return false
  const current = node ? enabledPublication(publications, node.id, zoneID) : undefined
  const currentWeight = current ? recordWeight(node, current.record_type) : 0
  const count = Number(lease.record_count) || 0
  return count - currentWeight + recordWeight(node, recordType) <= lease.max_records
}

// The tooltip of the single-zone switch as a catalogue key and values.
export function switchTitle({ enabled, lease, node, publications, zoneID }) {
  if (enabled) return { key: 'nodes.switchTitle.disable' }
  if (!lease) return { key: 'nodes.switchTitle.enable' }
  if (lease.target_ip_policy === 'public') return { key: 'nodes.switchTitle.freePublicOnly' }
  if (lease.status === 'suspended' || lease.status === 'root_disabled') {
    return { key: 'nodes.switchTitle.freeSuspended' }
  }
  if (lease.status === 'invalid_token') return { key: 'nodes.switchTitle.freeInvalidToken' }
  if (mayEnable({ lease, node, publications, zoneID, recordType: 'A' })) {
    return { key: 'nodes.switchTitle.enable' }
  }
  return {
    key: 'nodes.switchTitle.quotaReached',
    values: { count: lease.record_count ?? 0, max: lease.max_records },
  }
}

const LABEL = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/

// Custom host records: dot-separated labels of lower-case letters, digits
// and hyphens, each beginning and ending with a letter or digit.
export function isValidHostRecord(host) {
  if (typeof host !== 'string' || host === '') return false
  return host.split('.').every((label) => LABEL.test(label))
}

// The host part a publication shows in the binding dialog.
export function hostPartOf(publication, node, zone) {
  if (publication?.mode === 'custom' && publication.record_name) {
    const suffix = `.${zoneBase(zone)}`
    const name = publication.record_name
    return name.endsWith(suffix) ? name.slice(0, -suffix.length) : name
  }
  return defaultHostLabel(node)
}

// What one on-row of the binding dialog sends.
export function bindingBody(hostPart, node, zone, recordType) {
  const label = defaultHostLabel(node)
  const custom = hostPart !== label
  return {
    mode: custom ? 'custom' : 'automatic',
    record_name: custom ? `${hostPart}.${zoneBase(zone)}` : '',
    record_type: recordType,
    ttl: 0,
    enabled: true,
  }
}

// Normalises the on-rows of the binding dialog. Returns the zone base of the
// first row whose custom host part breaks the host record rule, or ''.
export function normaliseBindingRows(rows, node) {
  const label = defaultHostLabel(node)
  for (const row of rows) {
    if (!row.on) continue
    const host = (row.host ?? '').trim().toLowerCase()
    row.host = host === '' ? label : host
    if (row.host !== label && !isValidHostRecord(row.host)) return zoneBase(row.zone)
  }
  return ''
}

// The server refuses an enabled publication over a free zone's quota with
// a Chinese text that names the limit or the quota.
export function isQuotaSkip(text) {
  return typeof text === 'string' && (text.includes('上限') || text.includes('配额'))
}

export function pageCount(total, size = PAGE_SIZE) {
  return Math.max(1, Math.ceil((Number(total) || 0) / size))
}

// State dot of a network: disabled is offline, a failed last sync an error.
export function sourceDot(source) {
  if (!source?.enabled) return 'offline'
  if (source.last_sync_status === 'failed') return 'error'
  return 'online'
}

export function authModeKey(mode) {
  if (mode === 'local_cli') return 'nodes.authMode.localCli'
  if (mode === 'oauth') return 'nodes.authMode.oauth'
  return 'nodes.authMode.apiKey'
}

// Whether a run result reports errors the screen shows.
export { runHasErrors } from '../../syncToast.js'

// The sign-in mode a stored network uses: '' for none, an API key when it
// names none.
export function storedAuthMode(source) {
  return source ? source.auth_mode || 'api_key' : ''
}

// Validation of the network dialog, in order; returns a catalogue key or ''.
export function validateNetworkForm(form, existing) {
  if (!form.name.trim()) return 'nodes.sourceModal.validation.nameRequired'
  const previousMode = storedAuthMode(existing)
  if (form.authMode === 'api_key' && (!existing || previousMode !== 'api_key')) {
    if (!form.apiKey.trim()) return 'nodes.sourceModal.validation.apiKeyRequired'
  }
  if (form.authMode === 'oauth') {
    const id = form.clientID.trim()
    const secret = form.clientSecret.trim()
    if (!existing || previousMode !== 'oauth') {
      if (!id || !secret) return 'nodes.sourceModal.validation.oauthRequired'
    } else if (Boolean(id) !== Boolean(secret)) {
      return 'nodes.sourceModal.validation.oauthPairRequired'
    }
  }
  return ''
}

// The body of a network save: credentials only when typed, trimmed.
export function networkBody(form, adding) {
  const body = {
    name: form.name.trim(),
    auth_mode: form.authMode,
    tailnet: form.authMode === 'local_cli' ? '-' : form.tailnet.trim() || '-',
  }
  if (form.authMode === 'oauth') {
    if (form.clientID.trim()) body.oauth_client_id = form.clientID.trim()
    if (form.clientSecret.trim()) body.oauth_client_secret = form.clientSecret.trim()
  } else if (form.authMode === 'api_key' && form.apiKey.trim()) {
    body.api_key = form.apiKey.trim()
  }
  body.enabled = adding ? true : Boolean(form.enabled)
  return body
}

// What the local Tailscale client probe says, read the same way by the
// wizard and the network dialog: a client counts as running only when the
// probe says `running` (an installed but stopped client is available and
// not running); its own host name is `self_hostname`, its device count
// `node_count` when that is a whole number.
export function localProbeState(result) {
  if (result?.running !== true) {
    return { running: false, message: typeof result?.message === 'string' ? result.message.trim() : '' }
  }
  const host = typeof result.self_hostname === 'string' ? result.self_hostname.trim() : ''
  const count = Number.isInteger(result.node_count) && result.node_count >= 0 ? result.node_count : null
  return { running: true, host, count }
}

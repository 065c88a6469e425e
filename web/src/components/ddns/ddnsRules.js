// Rules of the DDNS records screen that need no component.
import { isFreeProvider } from '../../utils/provider.js'
import { BLOCKED_STATUSES, leaseFor, zoneBase as storedZoneBase } from '../nodes/nodeRules.js'

export { leaseFor }

// The trimmed record prefix, a dot and the zone name; the name alone without
// a prefix.
export function zoneBase(zone) {
  const prefix = (zone?.record_prefix ?? '').trim()
  return prefix ? `${prefix}.${zone.name}` : zone?.name ?? ''
}

export function hasPublicAddress(source) {
  return Array.isArray(source?.capabilities) && source.capabilities.includes('public_address')
}

// Enabled zones whose provider exists and is enabled.
export function usableZones(zones, providers) {
  const enabled = new Set(providers.filter((p) => p.enabled).map((p) => p.id))
  return zones.filter((z) => z.enabled && enabled.has(z.provider_id))
}

export function isFreeZone(zone, providers) {
  return isFreeProvider(providers.find((p) => p.id === zone?.provider_id))
}

// A free zone whose address policy allows only private or Tailscale
// addresses; the lease's policy wins over the hub's.
export function isPrivateOnly(zone, { providers, leases, hubPolicy }) {
  if (!zone || !isFreeZone(zone, providers)) return false
  const policy = leaseFor(leases, zone.id)?.target_ip_policy || hubPolicy || 'all'
  return policy === 'private_tailscale'
}

// Whether the zone takes no further enabled record; a record that is
// already enabled keeps its own place.
export function quotaFull(lease, alreadyEnabled = false) {
  if (!lease || !(lease.max_records > 0)) return false
  if (BLOCKED_STATUSES.includes(lease.status)) return true
  const count = Number(lease.record_count) || 0
  return count - (alreadyEnabled ? 1 : 0) + 1 > lease.max_records
}

export function currentAddress(record) {
  if (record.current_ip) return record.current_ip
  const family = record.record_type === 'AAAA' ? record.current_ipv6 : record.current_ipv4
  return family || '-'
}

export const familyOf = (record) => (record.record_type === 'AAAA' ? 'IPv6' : 'IPv4')

// Dot, catalogue key, values and tone of a record's state.
export function recordState(record) {
  if (!record.enabled) return { dot: 'offline', key: 'ddns.status.paused', tone: 'muted' }
  if (record.read_error) return { dot: 'error', key: 'ddns.status.probeError', tone: 'danger' }
  if (currentAddress(record) === '-') {
    return {
      dot: 'pending',
      key: 'ddns.status.waitingFamily',
      values: { family: familyOf(record) },
      tone: 'warning',
    }
  }
  return { dot: 'online', key: 'ddns.status.normal', tone: '' }
}

// The host name shown when editing: the record name without its zone base,
// or "@" for the base itself. The base here keeps the prefix as stored.
export function hostFromRecordName(recordName, zone) {
  if (!zone) return recordName
  const base = storedZoneBase(zone)
  if (recordName === base) return '@'
  const suffix = `.${base}`
  return recordName.endsWith(suffix) ? recordName.slice(0, -suffix.length) : recordName
}

// The name sent for a host name: the zone base for "@", else the trimmed
// host as typed (the server appends the base to a name without a dot).
export function recordNameToSend(host, zone) {
  const trimmed = host.trim()
  return trimmed === '@' ? zoneBase(zone) : trimmed
}

export function ttlToSend(value) {
  const n = typeof value === 'number' ? value : Number.parseInt(String(value ?? '').trim(), 10)
  return Number.isFinite(n) ? n : 0
}

// The zone preselected for a new record: the first usable zone that is not
// private-only, else the first usable one.
export function defaultZoneID(usable, isPrivate) {
  const open = usable.find((z) => !isPrivate(z))
  return (open ?? usable[0])?.id ?? ''
}

// The record switch's tooltip key.
export function switchTooltipKey(record, { privateOnly, full }) {
  if (!record.enabled && privateOnly) return 'ddns.switchTooltip.privateOnly'
  if (!record.enabled && full) return 'ddns.switchTooltip.quotaFull'
  return record.enabled ? 'ddns.switchTooltip.pause' : 'ddns.switchTooltip.enable'
}

// The dialog's blocking line, if any: policy before quota.
export function formBlockKey({ enabled, privateOnly, full }) {
  if (!enabled) return ''
  if (privateOnly) return 'ddns.modal.policyBlocked'
  if (full) return 'ddns.modal.quotaBlocked'
  return ''
}

// The create body of a new public-address source; both families with the
// built-in endpoints unless a configuration is given.
export function wanSourceBody(name, config = { ipv4: { enabled: true }, ipv6: { enabled: true } }) {
  return { type: 'wan-ip', name, config, enabled: true }
}

// Rules of the setup wizard that need no page.
import { zoneBase } from '../ddns/ddnsRules.js'

export { zoneBase }

const HOST_LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/

// The address policy of a zone: its lease's, else the catalogue's, else the
// hub's, else "all".
export function zonePolicy(lease, catalog, hubPolicy) {
  return lease?.target_ip_policy || catalog?.target_ip_policy || hubPolicy || 'all'
}

// Why a policy does not fit the flow, as a catalogue key; '' when it fits.
export function incompatibility(flow, policy) {
  if (flow === 'ddns' && policy === 'private_tailscale') return 'wizardFlow.zoneIncompatible.privateTailscaleOnly'
  if (flow !== 'ddns' && policy === 'public') return 'wizardFlow.zoneIncompatible.publicOnly'
  return ''
}

// Record types a public-address source gives.
export function sourceRecordTypes(source) {
  const config = source?.config
  if (!config) return ['A']
  const types = []
  if (config.ipv4?.enabled) types.push('A')
  if (config.ipv6?.enabled) types.push('AAAA')
  return types
}

// The host name check of step 3: '' when fine, else the error key.
export function hostRecordError(host) {
  const h = host.trim()
  if (!h) return 'wizardFlow.errors.enterHostRecord'
  if (h === '@') return ''
  return HOST_LABEL.test(h) ? '' : 'wizardFlow.errors.invalidHostRecord'
}

export function fullRecordName(host, zone) {
  const base = zoneBase(zone).replace(/\.$/, '').toLowerCase()
  const h = host.trim()
  return h === '@' ? base : `${h.toLowerCase()}.${base}`
}

// DDNS records to change or create for the source's record types: a record
// with the same zone, type and name is updated instead of duplicated.
export function planDDNSRecords({ records, zoneID, sourceID, name, types, ttl, enabled }) {
  const live = records.filter((r) => !r.retired_at)
  return types.map((type) => {
    const existing = live.find(
      (r) => r.zone_id === zoneID && r.record_type === type && (r.record_name || '').toLowerCase() === name.toLowerCase(),
    )
    return existing
      ? { update: existing.id, changes: { ttl, enabled } }
      : { create: { source_id: sourceID, zone_id: zoneID, record_name: name, record_type: type, ttl, enabled } }
  })
}

// Publications to change or create for the selected devices.
export function planPublications({ publications, zoneID, selected }) {
  const live = publications.filter((p) => !p.retired_at)
  const out = []
  for (const nodeID of selected) {
    const existing = live.find((p) => p.node_id === nodeID)
    if (!existing) {
      out.push({ create: { node_id: nodeID, zone_id: zoneID, mode: 'automatic', record_type: 'A', ttl: 0, enabled: true } })
    } else if (!existing.enabled || existing.mode === 'disabled') {
      out.push({ update: existing.id, changes: { mode: 'automatic', enabled: true } })
    }
  }
  return out
}

// Select All / Clear of step 3.
export function toggleAllDevices(filtered, selected, lease) {
  if (filtered.length > 0 && filtered.every((n) => selected.includes(n.id))) return []
  if (!lease || !(lease.max_records > 0)) return filtered.map((n) => n.id)
  const out = []
  let used = lease.record_count ?? 0
  for (const n of filtered) {
    const weight = n.ipv4 && n.ipv6 ? 2 : 1
    if (used + weight <= lease.max_records) {
      out.push(n.id)
      used += weight
    }
  }
  return out
}

// Rows of a preview: every action other than "noop".
export function previewRows(preview) {
  const rows = []
  for (const zone of Array.isArray(preview?.zones) ? preview.zones : []) {
    for (const a of Array.isArray(zone?.plan?.actions) ? zone.plan.actions : []) {
      if (a.action !== 'noop') rows.push({ zone: zone.zone_name, ...a })
    }
  }
  return rows
}

// Zones of a preview whose planning failed, each with its name and error:
// they add no row, so without them a failure would read as "no changes".
export function previewFailures(preview) {
  const out = []
  for (const zone of Array.isArray(preview?.zones) ? preview.zones : []) {
    const error = typeof zone?.error === 'string' ? zone.error.trim() : ''
    if (error) out.push({ zone: zone.zone_name || zone.zone_id || '', error })
  }
  return out
}

export function previewBlocked(preview) {
  return (Array.isArray(preview?.zones) ? preview.zones : []).some((z) => z?.plan?.blocked === true)
}

export { runHasErrors as runFailed } from '../../syncToast.js'

// The heading of the last step: saved and waiting for the sync, or the
// sync's end (with errors or without).
export function step4Heading(result, failed) {
  if (!result) return { tone: 'success', title: 'wizardFlow.step4.savedTitle', subtitle: 'wizardFlow.step4.savedSubtitle' }
  return failed
    ? { tone: 'warning', title: 'wizardFlow.step4.syncFailedTitle', subtitle: 'wizardFlow.step4.syncFailedSubtitle' }
    : { tone: 'success', title: 'wizardFlow.step4.syncedTitle', subtitle: 'wizardFlow.step4.syncedSubtitle' }
}

// TTL of step 3: not a number gives 0.
export function recordTTL(value) {
  const n = Number(value)
  return Number.isFinite(n) && String(value).trim() !== '' ? n : 0
}

// The overview's rows, counters, attention list and lease alerts, built from
// the loaded data. Texts are produced through the translate function `t`.
import { familyOf } from '../ddns/ddnsRules.js'
import { defaultHostLabel, zoneBase } from '../nodes/nodeRules.js'
import { isOpenableURL } from '../../utils/external.js'

export const NEAR_QUOTA_RATIO = 0.85

// How often the open overview asks whether the backend still answers and
// whether a run ended since it loaded.
export const REFRESH_INTERVAL_MS = 30000

// The sync line beside the title: the dot and the text of the last run (or
// of auto-sync being ready). While the backend cannot be read the dot is
// neutral: what the line says may be out of date.
export function syncLine(lastRun, unreachable) {
  const line = lastRun
    ? {
        dot: lastRun.result === 'succeeded' ? 'dot-online' : 'dot-error',
        key: 'dashboard.sync.lastSync',
        statusKey: lastRun.result === 'succeeded' ? 'dashboard.sync.ok' : 'dashboard.sync.error',
        time: lastRun.occurred_at,
      }
    : { dot: 'dot-online', key: 'dashboard.sync.ready' }
  if (unreachable) line.dot = 'dot-offline'
  return line
}

// What a periodic check found: 'reload' when the screen must load again
// (it showed a failure, or a run ended since the last load), else 'keep'.
export function refreshOutcome({ shownFailure, lastRun, latestRun }) {
  if (shownFailure) return 'reload'
  return (latestRun?.id ?? null) !== (lastRun?.id ?? null) ? 'reload' : 'keep'
}

const list = (v) => (Array.isArray(v) ? v : [])

function nodeTarget(node, type) {
  if (!node) return '-'
  if (type === 'A') return node.ipv4 || '-'
  if (type === 'AAAA') return node.ipv6 || '-'
  const both = [node.ipv4, node.ipv6].filter(Boolean)
  return both.length ? both.join(' / ') : '-'
}

function stateOf(enabled, { error, waiting, waitingLabel }, t) {
  if (!enabled) return { dot: 'offline', label: t('dashboard.status.paused'), tone: 'muted' }
  if (error) return { dot: 'error', label: t('dashboard.status.probeError'), tone: 'danger' }
  if (waiting) return { dot: 'pending', label: waitingLabel, tone: 'warning' }
  return { dot: 'online', label: t('dashboard.status.active'), tone: '' }
}

// One row per live publication and DDNS record, sorted by domain.
export function buildRows({ zones, nodes, publications, ddnsRecords }, t, locale) {
  const zoneByID = new Map(list(zones).map((z) => [z.id, z]))
  const nodeByID = new Map(list(nodes).map((n) => [n.id, n]))
  const rows = []
  for (const p of list(publications)) {
    if (p.retired_at) continue
    const zone = zoneByID.get(p.zone_id)
    const node = nodeByID.get(p.node_id)
    const host = defaultHostLabel(node)
    const domain = p.record_name || (zone ? `${host}.${zoneBase(zone)}` : host)
    const target = nodeTarget(node, p.record_type)
    const enabled = p.enabled === true && zone?.enabled === true
    rows.push({
      id: `node:${p.id}`,
      domain,
      kind: 'Tailscale',
      type: p.record_type === 'auto' ? 'A / AAAA' : p.record_type,
      target,
      enabled,
      ...stateOf(enabled, { waiting: target === '-', waitingLabel: t('dashboard.status.waitingIp') }, t),
    })
  }
  for (const r of list(ddnsRecords)) {
    if (r.retired_at) continue
    const zone = zoneByID.get(r.zone_id)
    const address = r.current_ip || (r.record_type === 'A' ? r.current_ipv4 : r.record_type === 'AAAA' ? r.current_ipv6 : '') || ''
    const enabled = r.enabled === true && zone?.enabled === true
    rows.push({
      id: `ddns:${r.id}`,
      domain: r.record_name,
      kind: 'DDNS',
      type: r.record_type,
      target: address || t('dashboard.status.pending'),
      enabled,
      ...stateOf(
        enabled,
        { error: Boolean(r.read_error), waiting: !address, waitingLabel: t('dashboard.status.waitingFamily', { family: familyOf(r) }) },
        t,
      ),
    })
  }
  const collator = new Intl.Collator(locale || undefined)
  return rows.sort((a, b) => collator.compare(a.domain ?? '', b.domain ?? ''))
}

export function buildCounters({ zones, nodeTotal, onlineCount, rows }) {
  const all = list(zones)
  const enabled = all.filter((z) => z.enabled === true).length
  const attention = rows.filter((r) => r.dot === 'pending' || r.dot === 'error').length
  return {
    zonesEnabled: enabled,
    zonesTotal: all.length,
    showZonesTotal: enabled < all.length,
    nodesOnline: onlineCount ?? 0,
    nodesTotal: nodeTotal ?? 0,
    recordsActive: rows.filter((r) => r.dot === 'online').length,
    recordsAttention: attention,
  }
}

// The attention list, in display order: { level, text, link, linkText }.
export function buildAttention({ lastRun, rows, leases }, t) {
  const items = []
  if (lastRun && lastRun.result !== 'succeeded') {
    const partial = lastRun.result === 'partial'
    items.push({
      key: 'sync',
      level: partial ? 'warning' : 'error',
      text: t(partial ? 'dashboard.attention.syncPartial' : 'dashboard.attention.syncFailed'),
      link: '/audit',
      linkText: t('dashboard.attention.viewLogs'),
    })
  }
  const pending = rows.filter((r) => r.dot === 'pending').length
  if (pending > 0) {
    items.push({
      key: 'pending',
      level: 'warning',
      text: t('dashboard.attention.waitingIp', { count: pending }),
      link: '/ddns',
      linkText: t('dashboard.attention.checkDdns'),
    })
  }
  const failing = rows.filter((r) => r.dot === 'error').length
  if (failing > 0) {
    items.push({
      key: 'probe',
      level: 'error',
      text: t('dashboard.attention.probeFailed', { count: failing }),
      link: '/ddns',
      linkText: t('dashboard.attention.troubleshoot'),
    })
  }
  const near = list(leases).find((l) => l.max_records > 0 && l.record_count / l.max_records >= NEAR_QUOTA_RATIO)
  if (near) {
    items.push({
      key: 'quota',
      level: near.quota_exceeded ? 'error' : 'warning',
      text: t('dashboard.attention.nearQuota', { fqdn: near.fqdn, used: near.record_count, max: near.max_records }),
      link: '/zones',
      linkText: t('dashboard.attention.manageQuota'),
    })
  }
  return items
}

// Lease alerts of enabled zones that this browser session has not closed.
export function buildLeaseAlerts({ leases, zones, notices, dismissed }, t) {
  const enabledZones = new Set(list(zones).filter((z) => z.enabled === true).map((z) => z.id))
  const closed = new Set(list(dismissed))
  const alerts = []
  for (const lease of list(leases)) {
    if (!enabledZones.has(lease.zone_id)) continue
    const fqdn = lease.fqdn
    let alert = null
    if (lease.status === 'suspended' || lease.status === 'root_disabled') {
      alert = {
        key: `dash:${lease.zone_id}:${lease.status}`,
        level: 'critical',
        title: t('dashboard.freeLeaseAlerts.suspendedTitle'),
        text: t('dashboard.freeLeaseAlerts.suspendedText', { fqdn }),
      }
    } else if (lease.status === 'invalid_token') {
      alert = {
        key: `dash:${lease.zone_id}:invalid`,
        level: 'critical',
        title: t('dashboard.freeLeaseAlerts.invalidTokenTitle'),
        text: t('dashboard.freeLeaseAlerts.invalidTokenText', { fqdn }),
      }
    } else if (
      lease.quota_exceeded &&
      !list(notices).some((n) => n.kind === 'quota_auto_disabled' && n.zone_id === lease.zone_id)
    ) {
      alert = {
        key: `dash:${lease.zone_id}:quota:${lease.max_records}`,
        level: 'warning',
        title: t('dashboard.freeLeaseAlerts.quotaExceededTitle'),
        text: t('dashboard.freeLeaseAlerts.quotaExceededText', {
          fqdn,
          used: lease.record_count,
          max: lease.max_records,
        }),
      }
    }
    if (alert && !closed.has(alert.key)) alerts.push(alert)
  }
  return alerts
}

// Every device, read in pages of 100: the first page gives the total, the
// next ones continue from what the first returned, stopping at an empty page.
export async function loadAllNodes(listPage, pageSize = 100) {
  const first = await listPage({ limit: pageSize })
  const nodes = [...list(first?.nodes)]
  const total = first?.total ?? nodes.length
  for (let offset = nodes.length; offset < total; offset += pageSize) {
    const page = list((await listPage({ limit: pageSize, offset }))?.nodes)
    if (page.length === 0) break
    nodes.push(...page)
  }
  return { nodes, total }
}

// The address an announcement's action links to: only an absolute http or
// https address; anything else ('javascript:', 'data:', relative paths)
// gives '' and the announcement shows no link.
export function announcementLink(url) {
  const address = typeof url === 'string' ? url.trim() : ''
  return address && isOpenableURL(address) ? address : ''
}

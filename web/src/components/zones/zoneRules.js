// Rules of the domains screen that need no page: record roots, zone states
// and the record-quota arithmetic of binding devices to a free zone.

export const UNKNOWN_LEASE_MAX = 20

export function recordRoot(zone) {
  return zone.record_prefix ? `*.${zone.record_prefix}.${zone.name}` : `*.${zone.name}`
}

// A TTL field's value as sent: not a number, or 0, becomes 300.
export function ttlOrDefault(value) {
  const n = Number(value)
  return Number.isFinite(n) && n !== 0 && String(value).trim() !== '' ? n : 300
}

export function quotaMax(isFree, lease) {
  if (!isFree) return 0
  return lease ? lease.max_records : UNKNOWN_LEASE_MAX
}

// Records one device takes in the zone: its publication's type, else "A";
// "auto" takes two for a dual-stack device.
export function nodeWeight(nodeID, { nodesByID, publicationsByNode }) {
  const node = nodesByID.get(nodeID)
  if (!node) return 1
  const type = publicationsByNode.get(nodeID)?.record_type || 'A'
  if (type === 'A' || type === 'AAAA') return 1
  return node.ipv4 && node.ipv6 ? 2 : 1
}

export function makeQuota({ nodes, publications, isFree, lease, initial }) {
  const nodesByID = new Map(nodes.map((n) => [n.id, n]))
  const publicationsByNode = new Map(publications.map((p) => [p.node_id, p]))
  const ctx = { nodesByID, publicationsByNode }
  const weight = (id) => nodeWeight(id, ctx)
  const max = quotaMax(isFree, lease)
  const sum = (ids) => [...ids].reduce((n, id) => n + weight(id), 0)
  const used = lease ? lease.local_record_count ?? lease.record_count ?? 0 : 0
  const base = max === 0 || !lease ? 0 : Math.max(0, used - sum(initial))
  return {
    max,
    weight,
    projected: (selected) => base + sum(selected),
    wouldExceed(id, selected) {
      return max > 0 && base + sum(selected) + weight(id) > max
    },
  }
}

// Ticks or unticks one device; returns the new selection and the error key
// (with its values) when the quota refuses it.
export function toggleNode(id, selected, quota) {
  const next = [...selected]
  const at = next.indexOf(id)
  if (at >= 0) {
    next.splice(at, 1)
    return { selected: next, error: null }
  }
  if (quota.wouldExceed(id, selected)) {
    return { selected, error: { key: 'zones.messages.quotaLimitReached', values: { max: quota.max } } }
  }
  next.push(id)
  return { selected: next, error: null }
}

// The select-all row.
export function toggleAll(nodes, selected, quota) {
  const all = nodes.every((n) => selected.includes(n.id))
  if (all || (quota.max > 0 && selected.length > 0 && quota.projected(selected) >= quota.max)) {
    return { selected: [], error: null }
  }
  if (quota.max === 0) return { selected: nodes.map((n) => n.id), error: null }
  const next = [...selected]
  let skipped = 0
  for (const n of nodes) {
    if (next.includes(n.id)) continue
    if (quota.projected(next) + quota.weight(n.id) <= quota.max) next.push(n.id)
    else skipped += 1
  }
  const error = skipped > 0 ? { key: 'zones.messages.quotaAutoSelected', values: { max: quota.max, skipped } } : null
  return { selected: next, error }
}

export function filterNodes(nodes, filter) {
  const f = filter.trim().toLowerCase()
  if (!f) return nodes
  return nodes.filter(
    (n) => (n.hostname || '').toLowerCase().includes(f) || (n.display_name || '').toLowerCase().includes(f),
  )
}

// Device and node-publication calls.
import { apiRequest, enc, UPSTREAM_TIMEOUT_MS } from './request.js'

export function apiListNodesPage(filter = {}) {
  const q = [`limit=${enc(String(filter.limit ?? 50))}`]
  if (filter.offset !== undefined && filter.offset !== null) q.push(`offset=${enc(String(filter.offset))}`)
  if (filter.source_id) q.push(`source_id=${enc(filter.source_id)}`)
  if (filter.online !== undefined && filter.online !== null) {
    q.push(`online=${filter.online === true || filter.online === 'true' ? 'true' : 'false'}`)
  }
  if (filter.search) q.push(`search=${enc(filter.search)}`)
  return apiRequest(`/api/v1/nodes?${q.join('&')}`)
}

export function apiListNodePublications(filter = {}) {
  const q = []
  if (filter.node_id) q.push(`node_id=${enc(filter.node_id)}`)
  if (filter.zone_id) q.push(`zone_id=${enc(filter.zone_id)}`)
  return apiRequest(`/api/v1/dns/records/nodes${q.length ? `?${q.join('&')}` : ''}`)
}

export const apiCreateNodePublication = (publication) =>
  apiRequest('/api/v1/dns/records/nodes', { method: 'POST', body: publication }, UPSTREAM_TIMEOUT_MS)
export const apiUpdateNodePublication = (id, changes) =>
  apiRequest(`/api/v1/dns/records/nodes/${enc(id)}`, { method: 'PATCH', body: changes },
    UPSTREAM_TIMEOUT_MS)
export const apiDeleteNodePublication = (id) =>
  apiRequest(`/api/v1/dns/records/nodes/${enc(id)}`, { method: 'DELETE' }, UPSTREAM_TIMEOUT_MS)

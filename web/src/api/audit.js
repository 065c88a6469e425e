// Audit log calls.
import { apiRequest, enc } from './request.js'

export function apiListAuditEvents(filter = {}) {
  const q = []
  for (const name of ['action', 'resource', 'result', 'from', 'to']) {
    if (filter[name]) q.push(`${name}=${enc(filter[name])}`)
  }
  for (const name of ['limit', 'offset']) {
    if (filter[name] !== undefined && filter[name] !== null) q.push(`${name}=${enc(String(filter[name]))}`)
  }
  return apiRequest(`/api/v1/audit${q.length ? `?${q.join('&')}` : ''}`)
}

// DDNS record calls.
import { apiRequest, enc, UPSTREAM_TIMEOUT_MS } from './request.js'

export const apiListDDNSRecords = () => apiRequest('/api/v1/dns/records/ddns')
export const apiCreateDDNSRecord = (record) =>
  apiRequest('/api/v1/dns/records/ddns', { method: 'POST', body: record }, UPSTREAM_TIMEOUT_MS)
export const apiUpdateDDNSRecord = (id, changes) =>
  apiRequest(`/api/v1/dns/records/ddns/${enc(id)}`, { method: 'PATCH', body: changes },
    UPSTREAM_TIMEOUT_MS)
export const apiRefreshDDNSRecord = (id) =>
  apiRequest(`/api/v1/dns/records/ddns/${enc(id)}/update`, { method: 'POST' }, 30000)
export const apiDeleteDDNSRecord = (id) =>
  apiRequest(`/api/v1/dns/records/ddns/${enc(id)}`, { method: 'DELETE' }, UPSTREAM_TIMEOUT_MS)

// DNS zone and managed-record calls.
import { apiRequest, enc, UPSTREAM_TIMEOUT_MS } from './request.js'

export const apiListZones = () => apiRequest('/api/v1/zones')
export const apiCreateDNSZone = (zone) =>
  apiRequest('/api/v1/zones', { method: 'POST', body: zone }, UPSTREAM_TIMEOUT_MS)
export const apiUpdateZone = (id, changes) =>
  apiRequest(`/api/v1/zones/${enc(id)}`, { method: 'PATCH', body: changes }, UPSTREAM_TIMEOUT_MS)
export const apiDeleteZone = (id) => apiRequest(`/api/v1/zones/${enc(id)}`, { method: 'DELETE' })
export const apiListManagedRecords = (zoneID) =>
  apiRequest(`/api/v1/zones/${enc(zoneID)}/managed-records`, {}, UPSTREAM_TIMEOUT_MS)
export const apiForceDeleteZoneRecord = (zoneID, recordID) =>
  apiRequest(
    `/api/v1/zones/${enc(zoneID)}/managed-records/${enc(recordID)}/force-delete`,
    { method: 'POST', body: { confirm: true } },
    UPSTREAM_TIMEOUT_MS,
  )

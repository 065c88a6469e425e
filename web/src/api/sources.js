// Address source calls.
import { apiRequest, enc, UPSTREAM_TIMEOUT_MS } from './request.js'

export const apiListSources = () => apiRequest('/api/v1/sources')
export const apiGetLocalTailscale = () => apiRequest('/api/v1/system/tailscale-local')
export const apiCreateSource = (source) =>
  apiRequest('/api/v1/sources', { method: 'POST', body: source }, UPSTREAM_TIMEOUT_MS)
export const apiCreateTailscaleSource = (fields) =>
  apiRequest('/api/v1/sources', { method: 'POST', body: { type: 'tailscale', ...fields } },
    UPSTREAM_TIMEOUT_MS)
export const apiUpdateSource = (id, changes) =>
  apiRequest(`/api/v1/sources/${enc(id)}`, { method: 'PATCH', body: changes })
export const apiDeleteSource = (id) =>
  apiRequest(`/api/v1/sources/${enc(id)}`, { method: 'DELETE' })
export const apiSyncSourceNow = (id) =>
  apiRequest(`/api/v1/sources/${enc(id)}/sync`, { method: 'POST' }, UPSTREAM_TIMEOUT_MS)

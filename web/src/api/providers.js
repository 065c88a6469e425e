// DNS provider account calls.
import { apiRequest, enc, UPSTREAM_TIMEOUT_MS } from './request.js'

export const apiListProviders = () => apiRequest('/api/v1/providers')
export const apiCreateProvider = (provider) =>
  apiRequest('/api/v1/providers', { method: 'POST', body: provider }, UPSTREAM_TIMEOUT_MS)
export const apiUpdateProvider = (id, changes) =>
  apiRequest(`/api/v1/providers/${enc(id)}`, { method: 'PATCH', body: changes })
export const apiPreviewProviderDeletion = (id) =>
  apiRequest(`/api/v1/providers/${enc(id)}/delete-preview`)
export const apiDeleteProvider = (id, cascade = false) =>
  apiRequest(`/api/v1/providers/${enc(id)}${cascade ? '?cascade=true' : ''}`, { method: 'DELETE' })
export const apiTestProvider = (id) =>
  apiRequest(`/api/v1/providers/${enc(id)}/test`, { method: 'POST' }, UPSTREAM_TIMEOUT_MS)

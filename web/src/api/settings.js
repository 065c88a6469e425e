// Settings, hub, web-access and sign-in calls.
import { apiRequest, enc } from './request.js'

export const apiGetSettings = () => apiRequest('/api/v1/settings')
export const apiUpdateSettings = (changes) =>
  apiRequest('/api/v1/settings', { method: 'PATCH', body: changes })
export const apiTestProxySettings = (proxy) =>
  apiRequest('/api/v1/settings/test-proxy', { method: 'POST', body: proxy }, 15000)
export const apiProbeWanIP = (config) =>
  apiRequest('/api/v1/settings/probe-wan-ip', { method: 'POST', body: config }, 20000)
export const apiGetStartupMode = () => apiRequest('/api/v1/system/startup')
export const apiSetStartupMode = (mode) =>
  apiRequest('/api/v1/system/startup', { method: 'PUT', body: { mode } }, 40000)

function withQuery(path, name, value) {
  const v = typeof value === 'string' ? value.trim() : ''
  return v ? `${path}?${name}=${enc(v)}` : path
}

export const apiGetHubCatalog = (endpoint) =>
  apiRequest(withQuery('/api/v1/hub/catalog', 'endpoint', endpoint))
export const apiGetHubLeases = (zoneID) =>
  apiRequest(withQuery('/api/v1/hub/leases', 'zone_id', zoneID), {}, 12000)
export const apiClaimFreeSubdomain = (request) =>
  apiRequest('/api/v1/hub/claim', { method: 'POST', body: request }, 20000)
export const apiImportFreeSubdomain = (request) =>
  apiRequest('/api/v1/hub/import', { method: 'POST', body: request }, 20000)
export const apiGetHubAnnouncements = (locale) =>
  apiRequest(`/api/v1/hub/announcements?locale=${enc(locale ?? '')}`)
export const apiGetHubNotices = () => apiRequest('/api/v1/hub/notices')
export const apiDismissHubNotice = (id) =>
  apiRequest(`/api/v1/hub/notices/${enc(id)}`, { method: 'DELETE' })

export const apiGetAuthStatus = () => apiRequest('/api/v1/auth/status')
export const apiLogin = (password) =>
  apiRequest('/api/v1/auth/login', { method: 'POST', body: { password } })
export const apiLogout = () => apiRequest('/api/v1/auth/logout', { method: 'POST' })
export const apiGetWebAccess = () => apiRequest('/api/v1/settings/web-access')
export const apiUpdateWebAccess = (settings) =>
  apiRequest('/api/v1/settings/web-access', { method: 'PUT', body: settings }, 15000)

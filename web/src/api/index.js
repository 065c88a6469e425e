// Calls of the shell: reconcile preview and apply, update status.
import { apiRequest } from './request.js'

export function apiPreviewReconcile() {
  return apiRequest('/api/v1/reconcile/preview', { method: 'POST' }, 30000)
}

export function apiApplyReconcile(previewID = '', confirmDeletes = true, syncSources = false) {
  const body = { preview_id: previewID, confirm_deletes: confirmDeletes }
  if (syncSources) body.sync_sources = true
  return apiRequest('/api/v1/reconcile/apply', { method: 'POST', body }, 30000)
}

export function apiGetUpdateStatus() {
  return apiRequest('/api/v1/updates/status')
}

export function apiCheckForUpdates() {
  return apiRequest('/api/v1/updates/check', { method: 'POST' }, 12000)
}

export function apiGetHealth() {
  return apiRequest('/api/v1/health')
}

// The toast that a sync-now run result produces.
import { t } from './i18n/index.js'

// Whether a run result reports errors: failed calls, or a partial or failed
// run.
export function runHasErrors(result) {
  return (result?.error_count ?? 0) > 0 || result?.status === 'partial' || result?.status === 'failed'
}

export function syncResultToast(result) {
  const r = result || {}
  const cause = r.failure?.cause
  if (r.auto_disabled_count > 0) {
    const key = typeof cause === 'string' && cause.includes('解析策略')
      ? 'nav.syncPolicyAutoDisabled'
      : 'nav.syncQuotaAutoDisabled'
    return { error: true, text: t(key, { count: r.auto_disabled_count }) }
  }
  if (runHasErrors(r)) {
    const count = r.error_count ?? 0
    return cause
      ? { error: true, text: t('nav.syncErrorWithCause', { count, cause }) }
      : { error: true, text: t('nav.syncErrorCheckLog', { count }) }
  }
  if (r.conflict_count > 0 || r.status === 'blocked') {
    return { error: true, text: t('nav.syncConflictSkipped', { count: r.conflict_count ?? 0 }) }
  }
  const created = r.created_count ?? 0
  const updated = r.updated_count ?? 0
  const deleted = r.deleted_count ?? 0
  if (created + updated + deleted > 0) {
    return { error: false, text: t('nav.syncCompletedChanges', { created, updated, deleted }) }
  }
  return { error: false, text: t('nav.syncCompletedUpToDate') }
}

export function syncFailureToast(err) {
  if (err && typeof err === 'object' && 'message' in err) {
    return { error: true, text: t('nav.syncFailedWithReason', { reason: err.message }) }
  }
  return { error: true, text: t('nav.syncFailed') }
}

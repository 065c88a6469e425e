// The toast that a run result produces, and the message of a run with
// errors. Both keep catalogue messages (message.js), so that a toast still
// shown follows a change of language.
import { message } from './message.js'

// Whether a run result reports errors: failed calls, or a partial or failed
// run.
export function runHasErrors(result) {
  return (result?.error_count ?? 0) > 0 || result?.status === 'partial' || result?.status === 'failed'
}

// What a run with errors says: its failure's cause as the server wrote it,
// else the catalogue text of key with the error count.
export function runErrorMessage(result, key) {
  return result?.failure?.cause || message(key, { count: result?.error_count ?? 0 })
}

export function syncResultToast(result) {
  const r = result || {}
  const cause = r.failure?.cause
  if (r.auto_disabled_count > 0) {
    const key = typeof cause === 'string' && cause.includes('解析策略')
      ? 'nav.syncPolicyAutoDisabled'
      : 'nav.syncQuotaAutoDisabled'
    return { error: true, message: message(key, { count: r.auto_disabled_count }) }
  }
  if (runHasErrors(r)) {
    const count = r.error_count ?? 0
    return cause
      ? { error: true, message: message('nav.syncErrorWithCause', { count, cause }) }
      : { error: true, message: message('nav.syncErrorCheckLog', { count }) }
  }
  if (r.conflict_count > 0 || r.status === 'blocked') {
    return { error: true, message: message('nav.syncConflictSkipped', { count: r.conflict_count ?? 0 }) }
  }
  const created = r.created_count ?? 0
  const updated = r.updated_count ?? 0
  const deleted = r.deleted_count ?? 0
  if (created + updated + deleted > 0) {
    return { error: false, message: message('nav.syncCompletedChanges', { created, updated, deleted }) }
  }
  return { error: false, message: message('nav.syncCompletedUpToDate') }
}

// The toast of a run that a screen started: a run that did not go cleanly
// is told as sync now tells it; a clean one is not (none).
export function runProblemToast(result) {
  const toast = syncResultToast(result)
  return toast.error ? toast : null
}

export function syncFailureToast(err) {
  if (err && typeof err === 'object' && 'message' in err) {
    return { error: true, message: message('nav.syncFailedWithReason', { reason: err.message }) }
  }
  return { error: true, message: message('nav.syncFailed') }
}

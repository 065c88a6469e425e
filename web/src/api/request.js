// The one request function of the console and its error type.

export const DEFAULT_TIMEOUT_MS = 5000
// Calls whose server side talks to a DNS provider, the hub or a Tailscale
// network: the server allows itself 30 s for that work, so the client waits
// longer than the server instead of giving up on a change that then succeeds.
export const UPSTREAM_TIMEOUT_MS = 45000

const CLIENT_MESSAGES = {
  NETWORK_TIMEOUT: 'The request timed out.',
  NETWORK_UNREACHABLE: 'Unable to reach the backend.',
  UNEXPECTED_RESPONSE: 'The backend returned an unexpected error response.',
}

export class APIError extends Error {
  constructor({ message, status = 0, code, requestID, detail }) {
    super(message)
    this.name = 'APIError'
    this.status = status
    this.code = code
    if (requestID !== undefined) this.requestID = requestID
    if (detail !== undefined) this.detail = detail
  }
}

export function clientError(code, status = 0) {
  return new APIError({ message: CLIENT_MESSAGES[code], status, code })
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)

// The error detail of an error body, keeping only well-formed members.
export function cleanDetail(raw) {
  if (!isObject(raw) || typeof raw.kind !== 'string') return undefined
  const detail = { kind: raw.kind }
  if (typeof raw.cause === 'string') detail.cause = raw.cause
  const up = raw.upstream
  if (isObject(up) && typeof up.service === 'string') {
    const upstream = { service: up.service }
    if (typeof up.http_status === 'number') upstream.http_status = up.http_status
    if (typeof up.request_id === 'string') upstream.request_id = up.request_id
    if (typeof up.response === 'string') upstream.response = up.response
    detail.upstream = upstream
  }
  return detail
}

function errorFromBody(body, status) {
  const e = isObject(body) ? body.error : undefined
  if (
    isObject(e) &&
    typeof e.code === 'string' &&
    typeof e.message === 'string' &&
    typeof e.request_id === 'string'
  ) {
    return new APIError({
      message: e.message,
      status,
      code: e.code,
      requestID: e.request_id,
      detail: cleanDetail(e.detail),
    })
  }
  return clientError('UNEXPECTED_RESPONSE', status)
}

function mergeHeaders(callerHeaders, hasJSONBody) {
  const headers = new Headers({ Accept: 'application/json' })
  if (hasJSONBody) headers.set('Content-Type', 'application/json')
  new Headers(callerHeaders || {}).forEach((value, name) => headers.set(name, value))
  return headers
}

// Sends one request and resolves with the parsed JSON answer; rejects with
// APIError. A plain object or array body is sent as JSON text. The time-out
// covers reading the body too.
export async function apiRequest(url, options = {}, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const controller = new AbortController()
  let timedOut = false
  const timer = setTimeout(() => {
    timedOut = true
    controller.abort()
  }, timeoutMs)
  const { headers: callerHeaders, body, ...rest } = options
  const jsonBody = body !== undefined && body !== null && typeof body === 'object' &&
    !(body instanceof FormData) && !(body instanceof Blob) && !(body instanceof URLSearchParams)
  try {
    const response = await fetch(url, {
      ...rest,
      headers: mergeHeaders(callerHeaders, jsonBody),
      body: jsonBody ? JSON.stringify(body) : body,
      signal: controller.signal,
    })
    if (response.ok) {
      let text
      try {
        text = await response.text()
      } catch (err) {
        throw timedOut ? clientError('NETWORK_TIMEOUT') : err
      }
      try {
        return JSON.parse(text)
      } catch {
        throw clientError('NETWORK_UNREACHABLE')
      }
    }
    let parsed
    try {
      parsed = JSON.parse(await response.text())
    } catch {
      if (timedOut) throw clientError('NETWORK_TIMEOUT')
      parsed = undefined
    }
    const error = errorFromBody(parsed, response.status)
    if (error.status === 401 && error.code === 'AUTH_REQUIRED') {
      window.dispatchEvent(new Event('zorv:auth-required'))
    }
    throw error
  } catch (err) {
    if (err instanceof APIError) throw err
    if (timedOut) throw clientError('NETWORK_TIMEOUT')
    throw clientError('NETWORK_UNREACHABLE')
  } finally {
    clearTimeout(timer)
  }
}

// JSON body helper for the API modules.
export function jsonBody(method, body) {
  return body === undefined ? { method } : { method, body }
}

export const enc = encodeURIComponent

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { APIError, apiRequest } from '../../src/api/request.js'
import { describeError, describeErrorWithReason } from '../../src/describeError.js'
import { messageText } from '../../src/message.js'
import { runProblemToast, syncFailureToast, syncResultToast } from '../../src/syncToast.js'
import { i18n, messages } from '../../src/i18n/index.js'
import { isOpenableURL } from '../../src/utils/external.js'

const en = messages.en

function respond(status, body, { slowBodyMs } = {}) {
  return vi.fn((url, init) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body)
    return Promise.resolve({
      ok: status >= 200 && status < 300,
      status,
      text: () =>
        slowBodyMs === undefined
          ? Promise.resolve(text)
          : new Promise((ok, fail) => {
              const timer = setTimeout(() => ok(text), slowBodyMs)
              init.signal.addEventListener('abort', () => {
                clearTimeout(timer)
                fail(new DOMException('aborted', 'AbortError'))
              })
            }),
    })
  })
}

const errorBody = (code, message, detail) => ({
  error: { code, message, request_id: 'abc', ...(detail ? { detail } : {}) },
})

describe('apiRequest', () => {
  afterEach(() => vi.unstubAllGlobals())

  it('parses a JSON answer and sends JSON bodies with the headers', async () => {
    const fetch = respond(200, { ok: true })
    vi.stubGlobal('fetch', fetch)
    await expect(apiRequest('/api/v1/x', { method: 'POST', body: { a: 1 } })).resolves.toEqual({ ok: true })
    const [, init] = fetch.mock.calls[0]
    expect(init.body).toBe('{"a":1}')
    expect(init.headers.get('Accept')).toBe('application/json')
    expect(init.headers.get('Content-Type')).toBe('application/json')
  })

  it.each([
    ['a 200 answer that is not JSON', 200, '<html>', 'NETWORK_UNREACHABLE', 0],
    ['a 502 answer with an HTML body', 502, '<html>bad gateway</html>', 'UNEXPECTED_RESPONSE', 502],
    ['an error body without request_id', 400, { error: { code: 'X', message: 'y' } }, 'UNEXPECTED_RESPONSE', 400],
    ['an error body', 409, errorBody('CONFLICT', '冲突'), 'CONFLICT', 409],
  ])('%s', async (_, status, body, code, wantStatus) => {
    vi.stubGlobal('fetch', respond(status, body))
    const err = await apiRequest('/x').catch((e) => e)
    expect(err).toBeInstanceOf(APIError)
    expect(err.name).toBe('APIError')
    expect(err.code).toBe(code)
    expect(err.status).toBe(wantStatus)
  })

  it('cleans the error detail', async () => {
    const detail = { kind: 'provider', cause: 5, upstream: { service: 'cf', http_status: '500', request_id: 'r' } }
    vi.stubGlobal('fetch', respond(502, errorBody('PROVIDER_ERROR', 'm', detail)))
    const err = await apiRequest('/x').catch((e) => e)
    expect(err.detail).toEqual({ kind: 'provider', upstream: { service: 'cf', request_id: 'r' } })
    expect(err.requestID).toBe('abc')
  })

  it('times out while the body is being read', async () => {
    vi.stubGlobal('fetch', respond(200, { ok: true }, { slowBodyMs: 1000 }))
    const err = await apiRequest('/x', {}, 20).catch((e) => e)
    expect(err.code).toBe('NETWORK_TIMEOUT')
    expect(err.status).toBe(0)
    expect(err.message).toBe('The request timed out.')
  })

  it('reports a refused connection as unreachable', async () => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))))
    const err = await apiRequest('/x').catch((e) => e)
    expect(err.code).toBe('NETWORK_UNREACHABLE')
    expect(err.message).toBe('Unable to reach the backend.')
  })

  it.each([
    ['AUTH_REQUIRED', 1],
    ['AUTHENTICATION_ERROR', 0],
  ])('a 401 %s announces the login card %i time(s)', async (code, times) => {
    vi.stubGlobal('fetch', respond(401, errorBody(code, 'login')))
    const heard = vi.fn()
    window.addEventListener('zorv:auth-required', heard)
    await apiRequest('/x').catch(() => {})
    window.removeEventListener('zorv:auth-required', heard)
    expect(heard).toHaveBeenCalledTimes(times)
  })
})

describe('describeError', () => {
  beforeEach(() => {
    i18n.global.locale.value = 'en'
  })

  const apiErr = (code, cause, message = 'server message') =>
    new APIError({ message, status: 400, code, detail: cause === undefined ? undefined : { kind: 'x', cause } })

  it.each([
    ['a provider auth pattern', apiErr('PROVIDER_ERROR', 'upstream: Authentication failed'), en.errors.provider_auth_failed],
    ['a Chinese validation cause', apiErr('VALIDATION_ERROR', 'validation error: 名称无效'), '名称无效'],
    ['an English validation cause', apiErr('VALIDATION_ERROR', 'validation error: bad name'), en.errors.VALIDATION_ERROR],
    ['a Chinese quota cause', apiErr('CONFLICT', 'DNS record quota exceeded: 已达上限'), '已达上限'],
    [
      'an apply prefix',
      apiErr('PROVIDER_ERROR', 'apply create DNS record "a.example.com" "A": temporary error: 服务繁忙'),
      '服务繁忙',
    ],
    ['a code without a catalogue text', apiErr('INVALID_PASSWORD', undefined, '访问密码错误'), '访问密码错误'],
    ['a client-side code', new APIError({ message: 'The request timed out.', code: 'NETWORK_TIMEOUT' }), en.errors.NETWORK_TIMEOUT],
    ['a plain error', new Error('boom'), 'boom'],
    ['a text', 'odd', 'odd'],
  ])('%s', (_, err, want) => {
    expect(describeError(err)).toBe(want)
  })

  it('adds a provider cause of at most 160 characters', () => {
    const at160 = 'x'.repeat(160)
    expect(describeError(apiErr('PROVIDER_ERROR', at160))).toBe(`${en.errors.PROVIDER_ERROR}（${at160}）`)
    expect(describeError(apiErr('PROVIDER_ERROR', `${at160}x`))).toBe(en.errors.PROVIDER_ERROR)
  })

  it.each([
    ['a refusal with its reason in the message', apiErr('VALIDATION_ERROR', undefined, '访问密码长度至少需要 6 位'),
      `${en.errors.VALIDATION_ERROR}（访问密码长度至少需要 6 位）`],
    ['a Chinese cause, shown alone as before', apiErr('VALIDATION_ERROR', 'validation error: 名称无效'), '名称无效'],
    ['a message of over 160 characters', apiErr('VALIDATION_ERROR', undefined, 'x'.repeat(161)), en.errors.VALIDATION_ERROR],
    ['an empty message', apiErr('VALIDATION_ERROR', undefined, ' '), en.errors.VALIDATION_ERROR],
    ['another code', apiErr('CONFLICT', undefined, '冲突'), en.errors.CONFLICT],
    ['a plain error', new Error('boom'), 'boom'],
  ])('with the reason: %s', (_, err, want) => {
    expect(describeErrorWithReason(err)).toBe(want)
  })
})

describe('sync toast', () => {
  beforeEach(() => {
    i18n.global.locale.value = 'en'
  })
  const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, k) => String(values[k]))

  it.each([
    [
      'policy auto-disable wins over errors',
      { auto_disabled_count: 2, error_count: 3, failure: { cause: '目标解析策略不允许' } },
      true,
      fill(en.nav.syncPolicyAutoDisabled, { count: 2 }),
    ],
    ['quota auto-disable', { auto_disabled_count: 1 }, true, fill(en.nav.syncQuotaAutoDisabled, { count: 1 })],
    ['partial without a cause', { status: 'partial', error_count: 0 }, true, fill(en.nav.syncErrorCheckLog, { count: 0 })],
    [
      'errors with a cause',
      { status: 'failed', error_count: 1, failure: { cause: 'boom' } },
      true,
      fill(en.nav.syncErrorWithCause, { count: 1, cause: 'boom' }),
    ],
    ['blocked', { status: 'blocked', conflict_count: 2 }, true, fill(en.nav.syncConflictSkipped, { count: 2 })],
    [
      'changes',
      { status: 'succeeded', created_count: 1, updated_count: 0, deleted_count: 2 },
      false,
      fill(en.nav.syncCompletedChanges, { created: 1, updated: 0, deleted: 2 }),
    ],
    ['nothing to do', { status: 'succeeded' }, false, en.nav.syncCompletedUpToDate],
  ])('%s', (_, result, error, text) => {
    const toast = syncResultToast(result)
    expect(toast.error).toBe(error)
    expect(messageText(toast.message)).toBe(text)
    // A run started by a screen is told only when it did not go cleanly.
    expect(runProblemToast(result)).toEqual(error ? toast : null)
  })

  it('names the failure reason in the words of the error', () => {
    const err = new APIError({ message: 'The request timed out.', code: 'NETWORK_TIMEOUT' })
    expect(messageText(syncFailureToast(err).message)).toBe(
      fill(en.nav.syncFailedWithReason, { reason: 'The request timed out.' }),
    )
    expect(messageText(syncFailureToast(42).message)).toBe(en.nav.syncFailed)
  })

  it('keeps its message, so a toast still shown follows the language and keeps the cause as sent', () => {
    const toast = syncResultToast({ status: 'partial', error_count: 1, failure: { cause: 'zone broken' } })
    expect(messageText(toast.message)).toBe(fill(en.nav.syncErrorWithCause, { count: 1, cause: 'zone broken' }))
    i18n.global.locale.value = 'zh-CN'
    const zh = messages['zh-CN'].nav.syncErrorWithCause
    expect(messageText(toast.message)).toBe(fill(zh, { count: 1, cause: 'zone broken' }))
  })
})

describe('openExternal', () => {
  it.each([
    ['https://example.com/a', true],
    ['http://127.0.0.1:8080', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['/relative', false],
    ['', false],
  ])('%s openable: %s', (url, want) => {
    expect(isOpenableURL(url)).toBe(want)
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import ConfirmDialog from '../../src/components/ConfirmDialog.vue'
import RowActionMenu from '../../src/components/RowActionMenu.vue'
import CopyableText from '../../src/components/CopyableText.vue'
import { placeMenu } from '../../src/components/rowMenuPlacement.js'
import { i18n, messages } from '../../src/i18n/index.js'

const en = messages.en
const global = { plugins: [i18n] }

beforeEach(() => {
  i18n.global.locale.value = 'en'
  document.body.innerHTML = ''
})

describe('placeMenu', () => {
  const rect = (top, left, w = 26, h = 26) => ({ top, left, right: left + w, bottom: top + h })
  it.each([
    ['below, right edges aligned', rect(100, 500), { width: 140, height: 80 }, 800, { top: 130, left: 386 }],
    ['flipped above near the bottom', rect(740, 500), { width: 140, height: 80 }, 800, { top: 656, left: 386 }],
    ['never above the top margin', rect(40, 500), { width: 140, height: 790 }, 800, { top: 8, left: 386 }],
    ['kept off the left edge', rect(100, 20), { width: 140, height: 80 }, 800, { top: 130, left: 8 }],
    ['unmeasured popup sizes', rect(100, 500), { width: 0, height: 0 }, 800, { top: 130, left: 390 }],
  ])('%s', (_, trigger, popup, vh, want) => {
    expect(placeMenu(trigger, popup, vh)).toEqual(want)
  })
})

describe('ConfirmDialog', () => {
  const props = { open: true, title: 'Delete?', message: 'Really delete a.example.com?', danger: true }

  it('shows the default label and no empty detail box', async () => {
    const w = mount(ConfirmDialog, { props, global, attachTo: document.body })
    await nextTick()
    expect(document.querySelector('.confirm-button').textContent.trim()).toBe(en.common.confirm)
    expect(document.querySelector('.confirm-detail')).toBeNull()
    expect(document.querySelector('.modal-dialog').getAttribute('role')).toBe('alertdialog')
    w.unmount()
  })

  it('lets nothing cancel while loading', async () => {
    const w = mount(ConfirmDialog, { props: { ...props, loading: true }, global, attachTo: document.body })
    await nextTick()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    document.querySelector('.modal-backdrop').click()
    document.querySelector('.modal-close').click()
    expect(w.emitted('cancel')).toBeUndefined()
    const button = document.querySelector('.confirm-button')
    expect(button.textContent.trim()).toBe(en.common.processing)
    expect(button.disabled).toBe(true)
    w.unmount()
  })

  it('cancels on Escape and a backdrop click, not a click inside', async () => {
    const w = mount(ConfirmDialog, { props, global, attachTo: document.body })
    await nextTick()
    document.querySelector('.modal-dialog').click()
    expect(w.emitted('cancel')).toBeUndefined()
    document.querySelector('.modal-backdrop').click()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('cancel')).toHaveLength(2)
    w.unmount()
  })

  it('keeps the closing texts while the screen clears them', async () => {
    const w = mount(ConfirmDialog, { props, global, attachTo: document.body })
    await nextTick()
    await w.setProps({ open: false, title: '', message: '' })
    expect(w.vm.$.setupState.shown.title).toBe('Delete?')
    expect(w.vm.$.setupState.shown.message).toBe('Really delete a.example.com?')
    w.unmount()
  })
})

describe('RowActionMenu', () => {
  const items = [
    { key: 'edit', label: 'Edit' },
    { key: 'off', label: 'Off', disabled: true },
    { key: 'delete', label: 'Delete', danger: true },
  ]

  async function openMenu() {
    const w = mount(RowActionMenu, { props: { items }, global, attachTo: document.body })
    await w.find('.row-menu-trigger').trigger('click')
    await nextTick()
    return w
  }

  it('chooses an enabled item and ignores a disabled one', async () => {
    const w = await openMenu()
    const buttons = document.querySelectorAll('.row-menu-item')
    expect([...buttons].map((b) => b.textContent.trim())).toEqual(['Edit', 'Off', 'Delete'])
    buttons[1].click()
    await nextTick()
    expect(document.querySelector('.row-menu-popover')).not.toBeNull()
    buttons[2].click()
    await nextTick()
    expect(w.emitted('select')).toEqual([['delete']])
    w.unmount()
  })

  it.each([
    ['an outside press', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['a resize', () => window.dispatchEvent(new Event('resize'))],
    ['a scroll anywhere', () => document.body.dispatchEvent(new Event('scroll'))],
  ])('closes on %s', async (_, act) => {
    const w = await openMenu()
    expect(w.find('.row-menu-trigger').attributes('aria-expanded')).toBe('true')
    act()
    await nextTick()
    expect(w.find('.row-menu-trigger').attributes('aria-expanded')).toBe('false')
    w.unmount()
  })

  it('gives a long table of closed menus no page listener and no popup; one open menu, one listener per event', async () => {
    const events = (spy) => spy.mock.calls.map((c) => c[0]).filter((e) => ['mousedown', 'keydown', 'resize', 'scroll'].includes(e))
    const onWindow = vi.spyOn(window, 'addEventListener')
    const onDocument = vi.spyOn(document, 'addEventListener')
    const offWindow = vi.spyOn(window, 'removeEventListener')
    const offDocument = vi.spyOn(document, 'removeEventListener')
    try {
      const host = document.createElement('div')
      document.body.appendChild(host)
      const menus = Array.from({ length: 50 }, () => {
        const el = document.createElement('div')
        host.appendChild(el)
        return mount(RowActionMenu, { props: { items }, global, attachTo: el })
      })
      await nextTick()
      expect([...events(onWindow), ...events(onDocument)]).toEqual([])
      expect(document.body.children).toHaveLength(1)

      await menus[3].find('.row-menu-trigger').trigger('click')
      await nextTick()
      expect([...events(onWindow), ...events(onDocument)].sort()).toEqual(['keydown', 'mousedown', 'resize', 'scroll'])
      expect(document.querySelectorAll('.row-menu-popover')).toHaveLength(1)

      // A press on another row's trigger closes the first menu; opening the
      // second adds no further listener.
      const second = menus[7].find('.row-menu-trigger')
      second.element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
      await second.trigger('click')
      await nextTick()
      expect(menus[3].find('.row-menu-trigger').attributes('aria-expanded')).toBe('false')
      expect(second.attributes('aria-expanded')).toBe('true')
      expect(events(onWindow).length + events(onDocument).length).toBe(8)

      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
      await nextTick()
      expect(events(offWindow).length + events(offDocument).length).toBe(8)
      for (const m of menus) m.unmount()
    } finally {
      for (const spy of [onWindow, onDocument, offWindow, offDocument]) spy.mockRestore()
    }
  })

  it('does not pass the trigger click to the row', async () => {
    const row = vi.fn()
    const host = document.createElement('div')
    host.addEventListener('click', row)
    document.body.appendChild(host)
    const w = mount(RowActionMenu, { props: { items }, global, attachTo: host })
    await w.find('.row-menu-trigger').trigger('click')
    expect(row).not.toHaveBeenCalled()
    w.unmount()
  })
})

describe('CopyableText', () => {
  afterEach(() => vi.useRealTimers())

  it.each(['', '-'])('shows no button for %j', (text) => {
    const w = mount(CopyableText, { props: { text }, global })
    expect(w.find('.copy-button').exists()).toBe(false)
  })

  it('shows copied for 1400 ms', async () => {
    vi.useFakeTimers()
    const writeText = vi.fn(() => Promise.resolve())
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const w = mount(CopyableText, { props: { text: 'a.example.com' }, global })
    await w.find('.copy-button').trigger('click')
    await Promise.resolve()
    await nextTick()
    expect(writeText).toHaveBeenCalledWith('a.example.com')
    expect(w.find('.copy-button').attributes('title')).toBe(en.common.copied)
    vi.advanceTimersByTime(1399)
    await nextTick()
    expect(w.find('.copy-button').attributes('title')).toBe(en.common.copied)
    vi.advanceTimersByTime(1)
    await nextTick()
    expect(w.find('.copy-button').attributes('title')).toBe(en.common.copy)
  })

  it('shows nothing when the clipboard refuses', async () => {
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: () => Promise.reject(new Error('denied')) },
      configurable: true,
    })
    const w = mount(CopyableText, { props: { text: 'x' }, global })
    await w.find('.copy-button').trigger('click')
    await new Promise((r) => setTimeout(r, 0))
    expect(w.find('.copy-button').classes()).not.toContain('copied')
  })
})

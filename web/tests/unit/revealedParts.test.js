import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, nextTick, shallowRef } from 'vue'
import { useRevealedParts } from '../../src/composables/useRevealedParts.js'

// Animation frames run only when the test says so.
let frames
beforeEach(() => {
  frames = new Map()
  let id = 0
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((fn) => {
    frames.set(++id, fn)
    return id
  })
  vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((n) => frames.delete(n))
})
afterEach(() => vi.restoreAllMocks())

async function frame() {
  const due = [...frames.values()]
  frames.clear()
  for (const fn of due) fn(performance.now())
  await nextTick()
}

function host(list, options) {
  let parts
  const Host = defineComponent({
    setup() {
      parts = useRevealedParts(list, options)
      return () => h('div')
    },
  })
  const w = mount(Host)
  return { w, parts: () => parts.value }
}

const items = (n) => Array.from({ length: n }, (_, i) => i)

describe('useRevealedParts', () => {
  it('shows the first parts at once and one more a frame from the frame after they are painted', async () => {
    const { w, parts } = host(shallowRef(items(450)), { size: 100, first: 2 })
    expect(parts().map((p) => p.length)).toEqual([100, 100])
    const first = parts()[0]
    await frame()
    expect(parts()).toHaveLength(2)
    await frame()
    expect(parts().map((p) => p.length)).toEqual([100, 100, 100])
    expect(parts()[0]).toBe(first)
    await frame()
    await frame()
    expect(parts().map((p) => p.length)).toEqual([100, 100, 100, 100, 50])
    expect(parts()[0]).toBe(first)
    await frame()
    expect(frames.size).toBe(0)
    w.unmount()
  })

  it('adds the rest in one frame with a step of Infinity', async () => {
    const { w, parts } = host(shallowRef(items(1000)), { size: 200, first: 1, step: Infinity })
    expect(parts()).toHaveLength(1)
    await frame()
    await frame()
    expect(parts()).toHaveLength(5)
    w.unmount()
  })

  it('asks for no frame while the list fits, reveals a list that grows, keeps shown parts shown', async () => {
    const list = shallowRef(items(50))
    const { w, parts } = host(list, { size: 100, first: 2 })
    expect(parts()).toEqual([items(50)])
    expect(frames.size).toBe(0)
    list.value = items(300)
    await nextTick()
    expect(parts()).toHaveLength(2)
    await frame()
    await frame()
    expect(parts()).toHaveLength(3)
    list.value = items(301)
    await nextTick()
    expect(parts().map((p) => p.length)).toEqual([100, 100, 100])
    w.unmount()
  })

  it('cancels its frame when the component goes', async () => {
    const { w } = host(shallowRef(items(500)), { size: 100, first: 1 })
    expect(frames.size).toBe(1)
    w.unmount()
    expect(frames.size).toBe(0)
  })
})

import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nameParts } from '../../src/utils/names.js'
import BreakableName from '../../src/components/BreakableName.vue'

describe('nameParts', () => {
  it.each([
    ['home1.free.example.test', ['home1.', 'free.', 'example.', 'test']],
    ['*.home1.free.example.test', ['*.', 'home1.', 'free.', 'example.', 'test']],
    ['example.com.', ['example.', 'com.']],
    ['localhost', ['localhost']],
    ['', []],
    [undefined, []],
  ])('%s', (name, want) => {
    expect(nameParts(name)).toEqual(want)
  })

  it('lets a shown name wrap only after its dots, and reads as the name', () => {
    const w = mount(BreakableName, { props: { name: 'a.b.c' } })
    expect(w.text()).toBe('a.b.c')
    expect(w.findAll('wbr')).toHaveLength(2)
  })
})

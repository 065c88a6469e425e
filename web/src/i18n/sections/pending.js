// Groups of the screens that are still being built. Each screen fills its
// own group in all three languages when it lands.

const empty = () => ({
  wizardFlow: {},
})

export const en = empty()
export const zhCN = empty()
export const zhTW = empty()

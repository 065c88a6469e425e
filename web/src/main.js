import { createApp } from 'vue'
import App from './App.vue'
import { i18n } from './i18n/index.js'
import { createAppRouter } from './router.js'
import './styles/theme.css'

createApp(App).use(i18n).use(createAppRouter()).mount('#app')

// Pages draw nothing before their language's table is there (the frame waits for it); the tests
// start from the same point.
import { whenI18nReady } from "@/shared/i18n";

await whenI18nReady();

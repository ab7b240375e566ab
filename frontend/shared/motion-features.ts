// The animation engine of the interface's motion components, loaded after the first view.
import { domAnimation } from "motion/react";

export default domAnimation;
